/*
 * Maps Windows-style file protection calls onto Linux: fscrypt policies for encryption, decimal
 * UIDs as account identifiers, a folder of files as certificate store, and POSIX access lists.
 * Encryption queries read the policy from the file or, when it cannot be opened, from a folder
 * above it, together with the state of the key. An access list change starts from
 * GetFileAccessList or an empty list, is worked out in memory by SetEntriesInAccessList, and
 * reaches the disk in SetFileAccessList. Some failures carry Windows error codes, the others the
 * system's errno.
 */
#include "platform/file_protection.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fscrypt.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/fs.h"

namespace k7::platform {
namespace {

Error Win32Error(std::string text, long code) { return Error::Code(std::move(text), "win32", code, 0); }

Error NoneMapped(std::string_view what) {
  return Win32Error(fmt::format("No mapping between account names and security IDs was done ({})", what),
                    kErrorNoneMapped);
}

// getpwnam_r / getpwuid_r with a buffer that grows until the entry fits.
template <class Lookup>
Result<std::optional<std::pair<uid_t, std::string>>> Passwd(Lookup lookup) {
  // The buffer doubles from 1024 bytes while the lookup reports ERANGE. The last try has 1 MiB
  // (1024 doubled ten times); after that ERANGE is returned as an error.
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = lookup(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // "Not found" shows as no entry with rc 0, or with one of these codes.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      if (!found) return std::optional<std::pair<uid_t, std::string>>();
      // pw_name points into buf, so the name is copied into the result before buf goes away.
      return std::optional(std::pair<uid_t, std::string>(found->pw_uid, found->pw_name));
    }
    // These lookups return their error number, so rc is reported and not errno.
    return OsError("getpw", "", rc);
  }
}

Result<std::optional<std::pair<uid_t, std::string>>> PasswdByName(const std::string& name) {
  return Passwd([&](passwd* pw, char* b, size_t n, passwd** out) { return getpwnam_r(name.c_str(), pw, b, n, out); });
}

Result<std::optional<std::pair<uid_t, std::string>>> PasswdByUid(uid_t uid) {
  return Passwd([&](passwd* pw, char* b, size_t n, passwd** out) { return getpwuid_r(uid, pw, b, n, out); });
}

// Takes decimal digits without sign or blanks. Ten digits at most cannot overflow the 64-bit sum,
// and the limit then excludes 4294967295, which as a uid_t is -1, the "no user" value. `out` is
// written on success only.
bool ParseUid(const std::string& text, uid_t& out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFEu) return false;
  out = static_cast<uid_t>(v);
  return true;
}

// Owns a descriptor and closes it at the end of the scope. A failed open may be stored as it is,
// since negative values are not closed; copying is barred because two owners would close the same
// number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "present", "absent", "incompletely removed", or empty when the status cannot be read.
std::string KeyStatus(int fd, const fscrypt_key_specifier& key) {
  fscrypt_get_key_status_arg arg{};
  // The descriptor merely selects the file system whose keys are asked about. Callers compare the
  // returned text with "key absent" letter for letter, so a change of wording here changes their
  // decisions.
  arg.key_spec = key;
  if (ioctl(fd, FS_IOC_GET_ENCRYPTION_KEY_STATUS, &arg) != 0) return "";
  switch (arg.status) {
    case FSCRYPT_KEY_STATUS_PRESENT:
      return "key present";
    case FSCRYPT_KEY_STATUS_ABSENT:
      return "key absent";
    case FSCRYPT_KEY_STATUS_INCOMPLETELY_REMOVED:
      return "key incompletely removed";
    default:
      return "";
  }
}

// Each generic right maps to one permission and kGenericAll to all three. Write does not bring
// read with it, and other bits are ignored.
acl_perm_t PermsOf(uint32_t rights) {
  acl_perm_t p = 0;
  if (rights & (kGenericRead | kGenericAll)) p |= ACL_READ;
  if (rights & (kGenericWrite | kGenericAll)) p |= ACL_WRITE;
  if (rights & (kGenericExecute | kGenericAll)) p |= ACL_EXECUTE;
  return p;
}

// Reads errno, so it must directly follow the failed call.
Error AclError(std::string_view op, std::string_view path) { return OsError(op, path, errno); }

// Applies one entry to `acl` (grant adds rights, set replaces them, revoke removes the
// account's entry).
Error ApplyEntry(acl_t* acl, uid_t uid, const AccessEntry& e) {
  // The search looks at named-user entries alone; the owner's own entry is a different tag and
  // stays as it is, even if the UID is the owner's.
  acl_entry_t entry = nullptr;
  acl_entry_t it;
  for (int r = acl_get_entry(*acl, ACL_FIRST_ENTRY, &it); r == 1; r = acl_get_entry(*acl, ACL_NEXT_ENTRY, &it)) {
    acl_tag_t tag;
    if (acl_get_tag_type(it, &tag) != 0 || tag != ACL_USER) continue;
    // The library hands out a copy of the qualifier, which has to be freed after the comparison.
    auto* q = static_cast<uid_t*>(acl_get_qualifier(it));
    bool same = q && *q == uid;
    if (q) acl_free(q);
    if (same) {
      entry = it;
      break;
    }
  }
  if (e.mode == AccessMode::kRevoke) {
    // Revoking from an account that has no entry succeeds, as the wanted state already holds.
    if (entry && acl_delete_entry(*acl, entry) != 0) return AclError("acl_delete_entry", e.trustee);
    return {};
  }
  acl_permset_t perms;
  if (!entry) {
    // acl_create_entry may move the list in memory, which is why this function takes a pointer to
    // the handle. The new entry starts with its permissions cleared.
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, ACL_USER) != 0 ||
        acl_set_qualifier(entry, &uid) != 0 || acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0)
      return AclError("acl_create_entry", e.trustee);
  } else if (acl_get_permset(entry, &perms) != 0) {
    return AclError("acl_get_permset", e.trustee);
  }
  // With r-- in the entry, granting write gives rw-, while setting write gives -w-. For an entry
  // just created both modes come out the same.
  if (e.mode == AccessMode::kSet) acl_clear_perms(perms);
  const acl_perm_t want = PermsOf(e.rights);
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if ((want & p) && acl_add_perm(perms, p) != 0) return AclError("acl_add_perm", e.trustee);
  }
  if (acl_set_permset(entry, perms) != 0) return AclError("acl_set_permset", e.trustee);
  return {};
}

// The minimal list of a new access list: owner, owning group and others, without rights.
Error AddBaseEntries(acl_t* acl) {
  // acl_valid demands one entry of each of these tags, so a list begun from nothing needs them
  // before named users are added.
  for (acl_tag_t tag : {ACL_USER_OBJ, ACL_GROUP_OBJ, ACL_OTHER}) {
    acl_entry_t entry;
    acl_permset_t perms;
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0 ||
        acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0 || acl_set_permset(entry, perms) != 0)
      return AclError("acl_create_entry", "");
  }
  return {};
}

}  // namespace


Result<bool> IsEncrypted(const std::string& path) {
  struct statx stx {};
  // Flags of 0 make statx follow a symbolic link, so the answer is about its target.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &stx) != 0) return OsError("statx", path, errno);
  // The mask says whether the file system reports this attribute at all. Where it does not, the
  // file counts as not encrypted.
  return (stx.stx_attributes_mask & STATX_ATTR_ENCRYPTED) != 0 && (stx.stx_attributes & STATX_ATTR_ENCRYPTED) != 0;
}

// The identifier is the UID in decimal, for example "1000", the form ParseUid reads back. A failed
// lookup and an unknown account stay apart: the first returns the system error, the second the
// "none mapped" code.
Result<AccountSid> LookupAccountName(const std::string& name) {
  if (name.empty()) return NoneMapped("empty name");
  auto pw = PasswdByName(name);
  if (!pw.ok()) return pw.error();
  if (!pw->has_value()) return NoneMapped(fmt::format("account '{}'", name));
  return AccountSid{std::to_string((*pw)->first)};
}

// The reverse of LookupAccountName. Each failure is wrapped with the function's name, so a
// malformed identifier, a failed lookup and an unknown UID all show where they arose.
Result<std::string> LookupAccountSid(const AccountSid& sid) {
  uid_t uid;
  if (!ParseUid(sid.value, uid)) return Error::Wrap("LookupAccountSid", NoneMapped("malformed identifier"));
  auto pw = PasswdByUid(uid);
  if (!pw.ok()) return Error::Wrap("LookupAccountSid", pw.error());
  if (!pw->has_value()) return Error::Wrap("LookupAccountSid", NoneMapped(fmt::format("id {}", uid)));
  return (*pw)->second;
}

// Uses the effective UID, the one whose rights the process acts with, which can differ from the
// user who started it.
Result<std::string> CurrentAccountName() {
  auto pw = PasswdByUid(::geteuid());
  if (!pw.ok()) return pw.error();
  if (!pw->has_value()) return NoneMapped(fmt::format("id {}", ::geteuid()));
  return (*pw)->second;
}

Result<CertStore> CertStore::OpenSystem(const std::string& name) {
  // The name becomes one path component, so anything that would lead out of the root folder or
  // name the root itself is refused.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return Win32Error(fmt::format("invalid certificate store name '{}'", name), 87);
  const char* root = std::getenv("K7_CERT_STORE_ROOT");
  CertStore store;
  // An unset variable and an empty one both select the built-in root.
  store.location_ = std::string(root && *root ? root : "/etc/ostrinda/certstore") + "/" + name;
  // As on Windows, a store that does not exist yet is an empty store; only a location
  // that exists and is not a folder is an error.
  struct stat st {};
  if (::stat(store.location_.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return OsError("open certificate store", store.location_, ENOTDIR);
  } else if (errno != ENOENT) {
    return OsError("open certificate store", store.location_, errno);
  }
  return store;
}

Result<std::vector<Bytes>> CertStore::Enumerate() const {
  std::vector<Bytes> out;
  std::error_code ec;
  // Looked up again because the folder may have appeared or gone since OpenSystem, which accepts a
  // missing one.
  if (!std::filesystem::exists(location_, ec)) return out;
  std::vector<std::string> names;
  // Stepping with increment(ec) reports a failure through ec where ++ would throw. The loop then
  // ends and the error is returned below.
  for (std::filesystem::directory_iterator it(location_, ec), end; !ec && it != end; it.increment(ec)) {
    // An entry whose type cannot be read is left out, since the increment sets ec anew before the
    // loop tests it.
    if (it->is_regular_file(ec)) names.push_back(it->path().string());
  }
  if (ec) return OsError("enumerate certificate store", location_, ec.value());
  // Directory order is unspecified; sorting by path gives callers a repeatable order.
  std::sort(names.begin(), names.end());
  for (const auto& file : names) {
    auto size = std::filesystem::file_size(file, ec);
    if (ec) return OsError("stat certificate", file, ec.value());
    // The size is checked before reading, so an oversized file is passed over without being
    // loaded, and the other certificates are still returned.
    if (size > kMaxCertSize) continue;
    auto content = ReadFile(file);
    if (!content.ok()) return content.error();
    out.push_back(ToBytes(*content));
  }
  return out;
}

// Checks the certificate, the identifier and the file in that order and returns the first failure.
// The certificate need only be non-empty and the identifier well formed; neither is looked up.
// Success leaves the file as it was.
Error AddUsersToEncryptedFile(const std::string& path, const AccountSid& sid, const Bytes& certificate) {
  if (certificate.empty()) return Win32Error("The parameter is incorrect.", 87);
  uid_t uid;
  if (!ParseUid(sid.value, uid)) return NoneMapped("malformed identifier");
  auto encrypted = IsEncrypted(path);
  if (!encrypted.ok()) return encrypted.error();
  if (!*encrypted) return Win32Error("The specified file is not encrypted.", kErrorFileNotEncrypted);
  // fscrypt decrypts a file with its folder's key for every account the key is
  // available to; there is no per-file list of users to extend.
  return {};
}

namespace {

// The encryption policy of an open file or folder, with the state of its key.
Result<EncryptionUser> PolicyOf(int fd, const std::string& path) {
  fscrypt_get_policy_ex_arg arg{};
  // On input this is the room available for the policy; the kernel fails the call if the policy
  // does not fit.
  arg.policy_size = sizeof(arg.policy);
  if (ioctl(fd, FS_IOC_GET_ENCRYPTION_POLICY_EX, &arg) != 0) {
    // ENODATA means there is no policy, the other two that the file system does not offer
    // encryption. To the caller all three are "not encrypted".
    if (errno == ENODATA || errno == ENOTTY || errno == EOPNOTSUPP)
      return Win32Error("The specified file is not encrypted.", kErrorFileNotEncrypted);
    return OsError("FS_IOC_GET_ENCRYPTION_POLICY_EX", path, errno);
  }
  EncryptionUser user;
  fscrypt_key_specifier key{};
  // The policy version decides how the key is named: an 8-byte descriptor in version 1, a 16-byte
  // identifier in version 2. The same bytes serve as the reported hash and as the key for the
  // status query, and the type must match the union member filled.
  if (arg.policy.version == FSCRYPT_POLICY_V1) {
    const auto& id = arg.policy.v1.master_key_descriptor;
    user.hash.assign(id, id + FSCRYPT_KEY_DESCRIPTOR_SIZE);
    key.type = FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR;
    std::memcpy(key.u.descriptor, id, FSCRYPT_KEY_DESCRIPTOR_SIZE);
  } else {
    const auto& id = arg.policy.v2.master_key_identifier;
    user.hash.assign(id, id + FSCRYPT_KEY_IDENTIFIER_SIZE);
    key.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    std::memcpy(key.u.identifier, id, FSCRYPT_KEY_IDENTIFIER_SIZE);
  }
  // An unreadable key status leaves the state empty, and the policy is still returned.
  user.state = KeyStatus(fd, key);
  return user;
}

}  // namespace

Result<std::vector<EncryptionUser>> QueryUsersOnEncryptedFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() >= 0) {
    auto user = PolicyOf(fd.get(), path);
    if (!user.ok()) return user.error();
    return std::vector<EncryptionUser>{std::move(*user)};
  }
  // Saved at once, because the calls below overwrite errno and the original reason is what gets
  // reported.
  const int err = errno;
  // Without its folder's key a file cannot be opened (ENOKEY), or not even found by its
  // name (ENOENT: the folder lists only encoded names then). The folder carries the
  // same policy and can always be opened.
  if (err != ENOKEY && err != ENOENT) return OsError("open", path, err);
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent, which stands for the current folder.
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (dir.get() < 0) return OsError("open", path, err);
  auto user = PolicyOf(dir.get(), parent);
  // ENOKEY already proves the key is missing, but ENOENT may mean that the file does not exist. It
  // is read as a locked file only if the folder's key is absent; with "key present" the caller
  // gets the original ENOENT.
  if (!user.ok() || (err == ENOENT && user->state != "key absent")) return OsError("open", path, err);
  return std::vector<EncryptionUser>{std::move(*user)};
}

// Tells a locked file from a missing one after a failed call. ENOKEY settles it; for ENOENT the
// nearest folder that opens is asked. If /home/a is locked, /home/a/x/y.txt fails with ENOENT, and
// so does x, but /home/a opens and its absent key gives true.
bool EncryptionKeyUnavailable(int sys_errno, const std::string& path) {
  if (sys_errno == ENOKEY) return true;
  if (sys_errno != ENOENT || path.empty()) return false;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  for (; !folder.empty(); folder = folder.parent_path()) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (dir.get() >= 0) {
      auto policy = PolicyOf(dir.get(), folder.string());
      // The first folder that opens decides, and those above it are not consulted. A folder
      // without a policy gives false.
      return policy.ok() && policy->state == "key absent";
    }
    // Failures other than "not found" say nothing about encoded names, so the walk stops.
    if (errno != ENOENT) return false;
    // The parent of "/" is "/" itself, so without this test the loop would not end.
    if (folder == folder.parent_path()) break;
  }
  return false;
}

// Owns the library's list and frees it. `acl` is null until a function fills it, and
// SetFileAccessList refuses a list in that state. The UID is kept beside each inheritable entry so
// that applying it later needs no second account lookup.
struct AccessList::Impl {
  acl_t acl = nullptr;
  // Entries that folders pass on to what is created in them.
  std::vector<std::pair<uid_t, AccessEntry>> inheritable;
  ~Impl() {
    if (acl) acl_free(acl);
  }
};

AccessList::AccessList() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, after Impl is defined, because destroying or replacing an Impl needs the
// complete type.
AccessList::AccessList(AccessList&&) noexcept = default;
AccessList& AccessList::operator=(AccessList&&) noexcept = default;
AccessList::~AccessList() = default;

Result<AccessList> GetFileAccessList(const std::string& path) {
  AccessList list;
  // A file without extended entries still yields a list, built from its mode bits. `inheritable`
  // stays empty, so writing this list back leaves a folder's default list alone.
  list.impl()->acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!list.impl()->acl) return AclError("acl_get_file", path);
  return list;
}

// Builds a new list and leaves `old` unchanged. Entries apply in order, so a second one for the
// same account works on the result of the first. A failure returns before anything touches a file.
Result<AccessList> SetEntriesInAccessList(const std::vector<AccessEntry>& entries, const AccessList* old) {
  AccessList list;
  auto* impl = list.impl();
  if (old && old->impl()->acl) {
    impl->acl = acl_dup(old->impl()->acl);
    if (!impl->acl) return AclError("acl_dup", "");
  } else {
    // Room for the entries, the three base entries and the mask: two entries ask for six places.
    impl->acl = acl_init(static_cast<int>(entries.size()) + 4);
    if (!impl->acl) return AclError("acl_init", "");
    if (auto err = AddBaseEntries(&impl->acl)) return err;
  }
  for (const auto& e : entries) {
    auto sid = LookupAccountName(e.trustee);
    if (!sid.ok()) return sid.error();
    uid_t uid;
    (void)ParseUid(sid->value, uid);
    if (auto err = ApplyEntry(&impl->acl, uid, e)) return err;
    // Such an entry counts for the folder itself, applied above, and again for its default list.
    // Revocations are recorded too, so they also reach the default list.
    if (e.inheritance & kSubContainersAndObjectsInherit) impl->inheritable.emplace_back(uid, e);
  }
  // Named users are capped by the mask, and a list that has them is invalid without one. It is
  // recomputed after the last entry as the union of the group and named-user rights: group r-- and
  // a user with rw- give rw-.
  if (acl_calc_mask(&impl->acl) != 0) return AclError("acl_calc_mask", "");
  if (acl_valid(impl->acl) != 0) return Win32Error("The access control list (ACL) structure is invalid.", 1336);
  return list;
}

Error SetFileAccessList(const std::string& path, const AccessList& list, bool inherit) {
  // Linux lists carry no inheritance marker: a file keeps what it got from its folder
  // when it was created, and later changes of the folder never reach it. `inherit`
  // therefore changes nothing here.
  (void)inherit;
  if (!list.impl()->acl) return Win32Error("The access control list (ACL) structure is invalid.", 1336);
  // The access list is written first and stays in force even if a later step on the default list
  // fails.
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, list.impl()->acl) != 0) return AclError("acl_set_file", path);
  if (list.impl()->inheritable.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return OsError("stat", path, errno);
  // Default lists exist on folders only, so for a file the work is done.
  if (!S_ISDIR(st.st_mode)) return {};
  // A folder passes inheritable entries on through its default list.
  acl_t def = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
  if (!def) return AclError("acl_get_file", path);
  // A folder without a default list returns an empty one, lacking the base entries a valid list
  // needs. The new access list supplies them; an existing default list is kept and extended.
  if (acl_entries(def) == 0) {
    acl_free(def);
    def = acl_dup(list.impl()->acl);
    if (!def) return AclError("acl_dup", path);
  }
  Error err;
  for (const auto& [uid, e] : list.impl()->inheritable) {
    // Leaves the loop instead of returning, so that `def` is freed in one place below. The later
    // steps are skipped once err is set.
    if ((err = ApplyEntry(&def, uid, e))) break;
  }
  if (!err && acl_calc_mask(&def) != 0) err = AclError("acl_calc_mask", path);
  if (!err && acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, def) != 0) err = AclError("acl_set_file", path);
  acl_free(def);
  return err;
}

}  // namespace k7::platform
