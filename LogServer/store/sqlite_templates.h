// The empty embedded stores from which logbook files are created: each is
// the byte image of an SQLite database holding the tables of one layout.
#pragma once

#include <string>

namespace kxls {

// Template numbers: identifier-based, its secured form, name-based, its
// secured form. The secured forms hold the same tables as the plain ones.
inline constexpr int kTemplateIdentifiers = 211;
inline constexpr int kTemplateIdentifiersSecured = 213;
inline constexpr int kTemplateNames = 214;
inline constexpr int kTemplateNamesSecured = 215;

enum class TemplateResult {
  kOk,
  kNotFound,      // no such template, or no database to build it in
  kHasErrors,     // its tables could not be created
  kAccessDenied,  // the built database could not be read out
};

// Builds template `id` in memory and serializes it into *image.
TemplateResult BuildStoreTemplate(int id, std::string* image);

}  // namespace kxls
