/* Owner: the one holder of a resource that a call must give back exactly
 * once.  The cache parks value references in it and the response helpers
 * hold a buffer view and an output area in it.
 *
 * The holder starts empty (T value-initialised: a null pointer, a
 * zero-filled record) and calls Release on whatever it holds when its scope
 * ends, empty or not, so Release must treat the empty value as nothing to
 * give back.  Holders declared in one scope are given back in the reverse
 * order of their declarations, which is how callers fix their release
 * order. */
#ifndef QUORVA_OWNER_H
#define QUORVA_OWNER_H

template <typename T, auto Release>
class Owner {
  public:
    Owner() = default;
    explicit Owner(T value) : value_(value) {}
    ~Owner() { Release(value_); }
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;

    T &get() { return value_; }

    /* Takes over value; the holder must be empty. */
    void hold(T value) { value_ = value; }

    /* Hands the value on and leaves the holder empty. */
    T release()
    {
        T value = value_;
        value_ = T{};
        return value;
    }

  private:
    T value_{};
};

#endif
