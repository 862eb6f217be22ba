// jemalloc's settings, which it reads from this symbol as the process starts.
//
// One automatic arena, made as jemalloc starts. jemalloc makes further automatic arenas lazily, at
// the first allocation of a thread that finds none free, and when the system refuses an arena's
// first block (under an address-space limit) it goes on with a null arena and crashes in the
// allocation instead of failing it. The event loops, which do nearly all the allocating, each get
// an arena of their own at start-up instead (platform/allocator); the few other threads share this
// one, their small allocations served from their thread caches.
//
// A burst (a thousand connections each holding a large request head) leaves hundreds of megabytes
// of freed pages in the arenas. By default jemalloc hands them back to the system only as later
// allocations pass through the same arena, over ten seconds, so a service that goes quiet after the
// burst keeps them resident. A background thread returns freed pages within about a second,
// whether or not more requests come; they are returned outright (not marked lazily free, which
// would leave them counted as resident until the system runs short). One such thread serves every
// arena: jemalloc would otherwise add threads as arenas come into use, while serving, and report
// each one it could not make on standard error. It is started at start-up, where a thread that
// cannot be made is a start-up failure (platform/allocator), not here, where jemalloc's own start
// would fail and every allocation with it.
extern "C" {
[[gnu::visibility("default"), gnu::used]] const char* malloc_conf =
    "narenas:1,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0,retain:false";
}
