// Shortcuts that give exactly what the interpreter-level steps would give, taken only
// when the names those steps look up are still the libraries' own objects; otherwise
// the steps run as written.
#pragma once

#include "cfr_helper.h"

namespace tx {

/// One column of seeded draws: the list of N results of `random.randint(low, high)`
/// (categorical) or `random.uniform(low, high)`, made one after the other as the
/// comprehension `[random.<draw>(low, high) for _ in range(N)]` makes them, `random`
/// and its method looked up in the module's namespace.
///
/// While `random` is the standard module, its `randint` / `uniform` are still bound
/// methods of its generator and the generator's class still has the standard
/// `randrange`, `_randbelow`, `random` and `getrandbits`, a draw is made directly on the
/// generator: the same calls of the generator's `random()` / `getrandbits(k)` that the
/// library code makes, then the library's arithmetic on the ends (for plain floats,
/// NumPy float64 scalars and machine-sized ints). Same values of the same types, and
/// the generator is left in the same state. Any other draw goes through the named
/// method, as written.
py::object column_draws(Frame &ctx, bool categorical, py::handle low, py::handle high, py::handle N);

/// pandas.DataFrame, when the module's `pd` is the pandas module and its `DataFrame`
/// the library's class; an empty handle otherwise (a caller that rebinds `pd` gets the
/// steps as written). Runs no interpreter code after the first call.
py::handle real_dataframe(Frame &ctx);

}  // namespace tx
