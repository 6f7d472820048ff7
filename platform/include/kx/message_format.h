// Message templates with the platform's numbered inserts: "%1!s!" (string),
// "%2!d!" (signed), "%3!lu!" (unsigned), "%2!c!" (character), "%1" (string).
// "%%" is a percent sign, "%n" a line break, "%0" ends the text; any other
// character after a percent sign is kept as it stands, percent included.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kx {

// One insert: a text, a signed or an unsigned number.
using MessageInsert = std::variant<std::u16string, int64_t, uint64_t>;

// Fills the inserts into tmpl. An insert number beyond the given inserts, or
// a printf conversion that does not fit the insert's kind, makes the call
// fail (returns false) as the platform's formatter does; *out is then empty.
bool FormatMessageTemplate(std::u16string_view tmpl, std::span<const MessageInsert> inserts,
                           std::u16string* out);

}  // namespace kx
