// Locks for work that whichever thread comes first does once on a shared object's first use (a term map's
// index, terms made on their first read), taken by the object's address.
#pragma once

#include <mutex>

namespace libzor {

/// One of 64 locks, chosen by `object`'s address. A fork child takes fresh ones (registered with the
/// fork handlers): a thread it lacks may hold one of the parent's for good.
std::mutex& StripeLock(const void* object);

}  // namespace libzor
