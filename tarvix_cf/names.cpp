// The definitions of the names table (names.h).
#include "names.h"

namespace tx {
namespace id {
#define TX_DEFINE(name, text) const Str name{text};
TX_NAMES(TX_DEFINE)
#undef TX_DEFINE
}  // namespace id
namespace kw {
#define TX_DEFINE(name, ...) const KwNames name{__VA_ARGS__};
TX_KEYWORDS(TX_DEFINE)
#undef TX_DEFINE
}  // namespace kw
namespace num {
#define TX_DEFINE(name, value) const Constant name{[] { return py::object(py::int_(value)); }};
TX_INTEGERS(TX_DEFINE)
#undef TX_DEFINE
}  // namespace num
}  // namespace tx
