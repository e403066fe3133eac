// Whether the update path that this installation's kind selects can replace
// it at all, told before anything is offered or downloaded: an update that
// could never be installed is not worth a prompt and a download at every
// start.
#pragma once

#include <optional>
#include <string>

#include "update/update.h"

namespace update {

// Success when, as far as can be told without trying, `offered` can be
// installed over `offered.installation.path` by this user:
// - an AppImage: this user can write both the file and its directory (the
//   installer renames the old file away and writes the new one in its place);
// - a .deb or .rpm: pkexec or sudo is on `path_variable` (a PATH value, as
//   base::find_program reads it); without either the installer cannot raise
//   privileges, whatever dialog there is.
// Otherwise the error says why.
Result<void> check_replaceable(const OfferedUpdate& offered, const std::optional<std::string>& path_variable);

// The same with this process's PATH.
Result<void> check_replaceable(const OfferedUpdate& offered);

}  // namespace update
