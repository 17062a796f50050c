// The common base of every client class.
#pragma once

namespace libzor {

/// Empty: the solve driver dispatches over the concrete clients, never through this base.
struct KestrumClientBase {};

}  // namespace libzor
