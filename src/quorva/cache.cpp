/* CCache: a fixed-capacity map from text keys to Python objects with
 * least-recently-used eviction, a per-cache time-to-live and hit/miss
 * counters.
 *
 * Storage is three parallel arrays of cap slots (entries, prev, next) and a
 * key index (ht) of 2 * cap slot numbers, all allocated by the constructor.
 * A slot is occupied exactly while its key copy is present.  The occupied
 * slots form the recency list, head (oldest) to tail (newest), through prev
 * and next; the index maps a key to its slot by linear probing on the key's
 * FNV-1a hash, and removal shifts later keys back instead of leaving
 * tombstones, so lookups stop at the first empty index slot.
 *
 * Re-entrancy.  Every method works under the cache lock, which is not
 * re-entrant, and never gives up the interpreter lock while holding it.
 * Releasing a value may run arbitrary Python code (its destructor), which
 * may call back into this cache or switch to another thread that does.
 * Therefore no reference is released and no exception is raised while the
 * lock is held: values that leave the cache are parked in a PendingRef that
 * is declared before the CacheLock guard, so C++ scope rules drop the lock
 * first and the reference second, with the cache already consistent.
 * Because no host code ever runs under the lock, the lock is also never
 * contended.
 */
#include "cache.h"
#include "compat.h"
#include "owner.h"

#include <cstring>
#include <ctime>

namespace {

/* ------------------------------------------------------------------ */
/* Guards                                                              */
/* ------------------------------------------------------------------ */

inline void
ccache_acquire(CCache *c)
{
    PyThread_acquire_lock(c->lock, WAIT_LOCK);
}

inline void
ccache_release(CCache *c)
{
    PyThread_release_lock(c->lock);
}

/* Holds the cache lock for the life of the scope. */
class CacheLock {
  public:
    explicit CacheLock(CCache *c) : c_(c) { ccache_acquire(c_); }
    ~CacheLock() { ccache_release(c_); }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

  private:
    CCache *c_;
};

inline void
drop_ref(PyObject *obj)
{
    Py_XDECREF(obj);
}

/* One strong reference, released when the scope ends unless handed on. */
using PendingRef = Owner<PyObject *, drop_ref>;

inline bool
ccache_ready(CCache *c)
{
    if (c->lock == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "CCache is not initialised");
        return false;
    }
    return true;
}

inline double
now_mono()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* ------------------------------------------------------------------ */
/* Recency list                                                        */
/* ------------------------------------------------------------------ */

inline void
ll_unlink(CCache *c, int32_t i)
{
    int32_t p = c->prev[i];
    int32_t n = c->next[i];
    if (p >= 0)
        c->next[p] = n;
    else
        c->head = n;
    if (n >= 0)
        c->prev[n] = p;
    else
        c->tail = p;
    c->prev[i] = -1;
    c->next[i] = -1;
}

inline void
ll_link_tail(CCache *c, int32_t i)
{
    c->prev[i] = c->tail;
    c->next[i] = -1;
    if (c->tail >= 0)
        c->next[c->tail] = i;
    else
        c->head = i;
    c->tail = i;
}

/* ------------------------------------------------------------------ */
/* Key index                                                           */
/* ------------------------------------------------------------------ */

inline uint32_t
fnv1a(const char *s)
{
    uint32_t h = 2166136261u;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

inline uint32_t
ht_home(const CCache *c, const char *key)
{
    return fnv1a(key) % (uint32_t)c->ht_cap;
}

/* The home slot of key, or 0 in a cache without index slots, where
 * ht_find and ht_insert do nothing with it. */
inline uint32_t
ht_key_home(const CCache *c, const char *key)
{
    return c->ht_cap > 0 ? ht_home(c, key) : 0;
}

inline uint32_t
ht_step(const CCache *c, uint32_t i)
{
    return i + 1 == (uint32_t)c->ht_cap ? 0 : i + 1;
}

/* The index slot that names the slot holding key, whose home slot is home,
 * or -1.  Callers have checked ht_cap > 0.  Index slots naming a keyless
 * slot never match but do not end the probe; the first empty index slot
 * does. */
inline int64_t
ht_locate(const CCache *c, const char *key, uint32_t home)
{
    uint32_t i = home;
    for (int32_t probes = 0; probes < c->ht_cap; probes++) {
        int32_t s = c->ht[i];
        if (s < 0)
            return -1;
        const char *k = c->entries[s].key;
        if (k != nullptr && strcmp(k, key) == 0)
            return i;
        i = ht_step(c, i);
    }
    return -1;
}

/* Lookup and insertion take the key's home slot from the caller: "set"
 * looks a new key up and then enters it, and hashing the key once serves
 * both, as the home slot depends on nothing but the key and ht_cap. */
inline int32_t
ht_find(const CCache *c, const char *key, uint32_t home)
{
    if (c->ht_cap <= 0)
        return -1;
    int64_t i = ht_locate(c, key, home);
    return i < 0 ? -1 : c->ht[i];
}

/* The key whose home slot is home must be absent from the index. */
inline void
ht_insert(CCache *c, uint32_t home, int32_t idx)
{
    if (c->ht_cap <= 0)
        return;
    uint32_t i = home;
    for (int32_t probes = 0; probes < c->ht_cap; probes++) {
        if (c->ht[i] < 0) {
            c->ht[i] = idx;
            return;
        }
        i = ht_step(c, i);
    }
}

/* Deletion by backward shift.  After emptying the key's index slot (the
 * gap), each following key whose probe path crosses the gap moves back into
 * it, leaving a new gap; a key whose home lies after the gap stays.  The
 * first empty index slot ends the shift, and every remaining key again has
 * an unbroken probe path.  Every slot named by the index still holds its
 * key copy while this runs. */
inline void
ht_remove(CCache *c, const char *key)
{
    if (c->ht_cap <= 0)
        return;
    int64_t found = ht_locate(c, key, ht_home(c, key));
    if (found < 0)
        return;
    uint32_t n = (uint32_t)c->ht_cap;
    uint32_t gap = (uint32_t)found;
    c->ht[gap] = -1;
    for (uint32_t j = ht_step(c, gap); c->ht[j] >= 0; j = ht_step(c, j)) {
        uint32_t h2 = ht_home(c, c->entries[c->ht[j]].key);
        uint32_t d_cur = h2 <= j ? j - h2 : j + n - h2;
        uint32_t d_gap = h2 <= gap ? gap - h2 : gap + n - h2;
        if (d_gap < d_cur) {
            c->ht[gap] = c->ht[j];
            c->ht[j] = -1;
            gap = j;
        }
    }
}

/* ------------------------------------------------------------------ */
/* Slots                                                               */
/* ------------------------------------------------------------------ */

/* Takes occupied slot i out of the index and the recency list and frees
 * its key copy.  Returns the value reference, which the caller releases
 * once the lock is given back. */
inline PyObject *
slot_take(CCache *c, int32_t i)
{
    CEntry *e = &c->entries[i];
    ht_remove(c, e->key);
    ll_unlink(c, i);
    PyMem_Free(e->key);
    e->key = nullptr;
    PyObject *value = e->value;
    e->value = nullptr;
    c->count--;
    return value;
}

/* As slot_take, for a slot that stays free afterwards. */
inline PyObject *
slot_drop(CCache *c, int32_t i)
{
    if (i < c->free_lo)
        c->free_lo = i;
    return slot_take(c, i);
}

/* The lowest-numbered free slot; count < cap.  free_lo only skips slots
 * known to be occupied, so the scan yields the same slot as a scan from 0
 * without paying for the occupied prefix on every new key. */
inline int32_t
slot_find_free(CCache *c)
{
    int32_t i = c->free_lo;
    while (c->entries[i].key != nullptr)
        i++;
    c->free_lo = i + 1;
    return i;
}

/* Stores the reference that incoming holds under key.  A value that leaves
 * the cache moves into dropped.  Returns false, with nothing changed, when
 * the key copy cannot be allocated; the copy is made before any eviction so
 * that a failure loses no entry. */
bool
cache_store(CCache *c, const char *key, double now, PendingRef *incoming,
            PendingRef *dropped)
{
    uint32_t home = ht_key_home(c, key);
    int32_t idx = ht_find(c, key, home);
    if (idx >= 0) {
        CEntry *e = &c->entries[idx];
        dropped->hold(e->value);
        e->value = incoming->release();
        e->ts = now;
        ll_unlink(c, idx);
        ll_link_tail(c, idx);
        return true;
    }
    size_t size = strlen(key) + 1;
    char *copy = (char *)PyMem_Malloc(size);
    if (copy == nullptr)
        return false;
    memcpy(copy, key, size);
    if (c->count == c->cap) {
        idx = c->head;
        dropped->hold(slot_take(c, idx));
    }
    else {
        idx = slot_find_free(c);
    }
    CEntry *e = &c->entries[idx];
    e->key = copy;
    e->value = incoming->release();
    e->ts = now;
    ht_insert(c, home, idx);
    ll_link_tail(c, idx);
    c->count++;
    return true;
}

/* ------------------------------------------------------------------ */
/* Storage                                                             */
/* ------------------------------------------------------------------ */

/* Largest capacity for which ht_cap = 2 * cap fits a signed 32-bit
 * integer. */
constexpr int32_t MAX_CAPACITY = (1 << 30) - 1;

struct Storage {
    CEntry *entries = nullptr;
    int32_t *ht = nullptr;
    int32_t *prev = nullptr;
    int32_t *next = nullptr;
    PyThread_type_lock lock = nullptr;
    int32_t cap = 0;
};

/* Releases everything a storage holds, in destruction order: key copies
 * and values slot by slot, the arrays, then the lock.  Values are released
 * here, so the storage must already be detached from any live cache. */
void
storage_free(Storage *s)
{
    if (s->entries != nullptr) {
        for (int32_t i = 0; i < s->cap; i++) {
            PyMem_Free(s->entries[i].key);
            Py_XDECREF(s->entries[i].value);
        }
        PyMem_Free(s->entries);
    }
    PyMem_Free(s->ht);
    PyMem_Free(s->prev);
    PyMem_Free(s->next);
    if (s->lock != nullptr)
        PyThread_free_lock(s->lock);
}

/* Allocates empty storage for cap slots; on failure frees what it got and
 * sets MemoryError. */
bool
storage_alloc(Storage *s, int32_t cap)
{
    s->cap = cap;
    s->entries = (CEntry *)PyMem_Calloc((size_t)cap, sizeof(CEntry));
    s->prev = (int32_t *)PyMem_Malloc((size_t)cap * sizeof(int32_t));
    s->next = (int32_t *)PyMem_Malloc((size_t)cap * sizeof(int32_t));
    s->ht = (int32_t *)PyMem_Malloc(2 * (size_t)cap * sizeof(int32_t));
    if (s->entries != nullptr && s->prev != nullptr && s->next != nullptr
        && s->ht != nullptr) {
        s->lock = PyThread_allocate_lock();
    }
    if (s->lock == nullptr) {
        storage_free(s);
        PyErr_NoMemory();
        return false;
    }
    for (size_t i = 0; i < 2 * (size_t)cap; i++)
        s->ht[i] = -1;
    for (int32_t i = 0; i < cap; i++) {
        s->prev[i] = -1;
        s->next[i] = -1;
    }
    return true;
}

Storage
storage_of(const CCache *c)
{
    Storage s;
    s.entries = c->entries;
    s.ht = c->ht;
    s.prev = c->prev;
    s.next = c->next;
    s.lock = c->lock;
    s.cap = c->cap;
    return s;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Construction and destruction                                        */
/* ------------------------------------------------------------------ */

/* A second call rebuilds the cache as new.  The new storage is complete
 * before it replaces the old one, so a failure leaves the cache as it was;
 * the old values are released only after the swap, when a destructor that
 * reaches this cache finds the new, consistent state. */
int
CCache_init(CCache *self, PyObject *args, PyObject *kw)
{
    static const char *const kwlist[] = {"max_size", "ttl", nullptr};
    int max_size = 1024;
    double ttl = 60.0;
    Storage fresh;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|id", kwlist_arg(kwlist),
                                     &max_size, &ttl)) {
        return -1;
    }
    if (max_size < 1 || max_size > MAX_CAPACITY) {
        PyErr_Format(PyExc_ValueError,
                     "max_size must be between 1 and %d, not %d", MAX_CAPACITY,
                     max_size);
        return -1;
    }
    if (!storage_alloc(&fresh, max_size))
        return -1;

    Storage old = storage_of(self);
    self->entries = fresh.entries;
    self->ht = fresh.ht;
    self->ht_cap = 2 * max_size;
    self->cap = max_size;
    self->count = 0;
    self->prev = fresh.prev;
    self->next = fresh.next;
    self->head = -1;
    self->tail = -1;
    self->ttl = ttl;
    self->hits = 0;
    self->misses = 0;
    self->lock = fresh.lock;
    self->free_lo = 0;
    storage_free(&old);
    return 0;
}

/* Nothing else refers to the cache now, so no lock is taken. */
void
CCache_dealloc(CCache *self)
{
    Storage s = storage_of(self);
    storage_free(&s);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* ------------------------------------------------------------------ */
/* Methods                                                             */
/* ------------------------------------------------------------------ */

PyObject *
CCache_get(CCache *self, PyObject *args)
{
    const char *key;
    if (!PyArg_ParseTuple(args, "s", &key) || !ccache_ready(self))
        return nullptr;

    /* Every return below gives the lock back first and then drops an
     * expired value, whose destructor may call into this cache again. */
    PendingRef expired;
    CacheLock guard(self);
    int32_t idx = ht_find(self, key, ht_key_home(self, key));
    if (idx < 0) {
        self->misses++;
        Py_RETURN_NONE;
    }
    if (now_mono() - self->entries[idx].ts > self->ttl) {
        expired.hold(slot_drop(self, idx));
        self->misses++;
        Py_RETURN_NONE;
    }
    /* Only every 64th hit of the cache refreshes recency, which keeps the
     * common hit free of list writes. */
    if ((++self->hits & 63) == 0) {
        ll_unlink(self, idx);
        ll_link_tail(self, idx);
    }
    return Py_NewRef(self->entries[idx].value);
}

PyObject *
CCache_set(CCache *self, PyObject *args)
{
    const char *key;
    PyObject *value;
    if (!PyArg_ParseTuple(args, "sO", &key, &value) || !ccache_ready(self))
        return nullptr;

    bool stored;
    {
        double now = now_mono();
        PendingRef incoming(Py_NewRef(value));
        PendingRef dropped;
        CacheLock guard(self);
        stored = cache_store(self, key, now, &incoming, &dropped);
    }
    if (!stored)
        return PyErr_NoMemory();
    Py_RETURN_NONE;
}

/* Entries leave one at a time, oldest first, each value released with the
 * lock given back, so no temporary array is needed and clear cannot fail.
 * The loop is bounded by the number of entries present when clear began:
 * entries that destructors store meanwhile cannot keep it going, and those
 * stored after the last release simply stay. */
PyObject *
CCache_clear(CCache *self, PyObject *Py_UNUSED(unused))
{
    if (!ccache_ready(self))
        return nullptr;

    int32_t remaining = -1;
    for (;;) {
        PendingRef dropped;
        CacheLock guard(self);
        if (remaining < 0)
            remaining = self->count;
        if (remaining == 0 || self->head < 0)
            break;
        dropped.hold(slot_drop(self, self->head));
        remaining--;
    }
    Py_RETURN_NONE;
}

PyObject *
CCache_stats(CCache *self, PyObject *Py_UNUSED(unused))
{
    return Py_BuildValue("{sksksk}", "hits", self->hits, "misses",
                         self->misses, "size", (unsigned long)self->count);
}
