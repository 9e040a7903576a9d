// Decimal digit pairs shared by the timestamp and the JSON integer writers.
#pragma once

namespace event::internal {

// "00" "01" ... "99": two digits of every number below 100 at offset 2*n.
inline constexpr char kDigits2[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace event::internal
