// A folder that only the system and its administrators may use: the agent's data folder
// and the folder the self-upgrade downloads installers into. Windows: an access list of
// full control for the local system and the administrators (and the account the
// process runs as), inherited by everything inside and not inherited from the parent
// (C:\ProgramData lets every user read and create folders); Linux: mode 0700.
#pragma once

#include <string>

#include "lib/utils/error.h"

namespace k7::platform {

enum class SharedFolder {
  kRepair,  // an existing folder that is open to others is made private
  kRefuse,  // an existing folder that others may write to (or own) is an error
};

// Creates `path` (its parent must exist) private from the start when it is missing. An
// existing folder is checked: a link or a file in its place is an error; one open to
// others is repaired or refused, as `shared` says.
Error MakePrivateFolder(const std::string& path, SharedFolder shared);

// The folder that holds a private one (the data folder's "Ostrinda"): whoever may
// rename or replace what it holds could swap the private folder for one of their own.
// Created when missing (its parent must exist), readable by all. An existing one must
// not be a link; on Windows one that another account owns or others may change (write,
// delete, change its list or owner) is taken over and given the protected list, on
// Linux one that another user owns is an error and write bits for others are cleared;
// or, as `shared` says, refused.
Error ProtectParentFolder(const std::string& path, SharedFolder shared);

}  // namespace k7::platform
