/* String-keyed LRU cache with a time-to-live: the CCache type's record and
 * the methods that the module frame registers. */
#ifndef QUORVA_CACHE_H
#define QUORVA_CACHE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include "pythread.h"

#include <cstdint>

struct CEntry {
    char *key;       /* private copy; null exactly when the slot is free */
    PyObject *value; /* strong reference; present exactly with key */
    double ts;       /* monotonic seconds of the set that stored value */
};

/* Every slot number stored below is a signed 32-bit index into entries,
 * with -1 meaning "none". The arrays are allocated once, at full capacity,
 * by the constructor and never change size; clear empties them in place. */
struct CCache {
    PyObject_HEAD
    CEntry *entries; /* cap slots */
    int32_t *ht;     /* key index: ht_cap slot numbers, -1 = empty */
    int32_t ht_cap;  /* 2 * cap, so the index is at most half full */
    int32_t cap;
    int32_t count; /* occupied slots */
    int32_t *prev; /* recency list, towards head (older) */
    int32_t *next; /* recency list, towards tail (newer) */
    int32_t head;  /* least recently used: evicted first */
    int32_t tail;  /* most recently used */
    double ttl;
    unsigned long hits;
    unsigned long misses;
    PyThread_type_lock lock;
    int32_t free_lo; /* every slot below this one is occupied */
};

int CCache_init(CCache *self, PyObject *args, PyObject *kw);
void CCache_dealloc(CCache *self);
PyObject *CCache_get(CCache *self, PyObject *args);
PyObject *CCache_set(CCache *self, PyObject *args);
PyObject *CCache_clear(CCache *self, PyObject *unused);
PyObject *CCache_stats(CCache *self, PyObject *unused);

#endif
