// A sandbox computer kept in a JSON file: the in-memory model, loaded for every call
// and saved after every change, under a lock file shared by every process.
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/accounts.h"
#include "platform/file_lock.h"
#include "platform/fs.h"

namespace k7::platform::accounts {
namespace {

// Runs each account call against a computer stored in a file, so that separate processes see the
// same accounts. With takes the lock, loads the state into a fresh AccountsModel, runs the call on
// it and, for calls that may change something, saves the state before the lock is released. The
// public methods only choose the model call, whether to save, and how an error of the sandbox
// itself is turned into their return type. Load and Save take no lock, so whoever calls them must
// hold it.
constexpr auto kLockTimeout = std::chrono::seconds(10);

// Holds the sandbox's lock file while it lives.
class SandboxLock {
 public:
  Error Acquire(const std::string& path) {
    // The lock sits on a file of its own because Save replaces the sandbox file by a rename; a
    // lock on that file would stay with the old one.
    auto file = LockFile::Open(path + ".lock");
    if (!file.ok()) return file.error();
    file_ = std::move(*file);
    auto held = file_.LockByte0(kLockTimeout);
    if (!held.ok()) return held.error();
    // Here the wait ran out without a system error, so the message has to be made up on the spot.
    if (!*held) return Errorf("sandbox {} is locked", path);
    return {};
  }
  ~SandboxLock() { (void)file_.Release(false); }

 private:
  LockFile file_;
};

Error SandboxError(const Error& cause) { return Error::Wrap("sandbox accounts", cause); }

}  // namespace

Result<AccountsModel::State> SandboxAccounts::Load() {
  auto text = ReadFile(path_);
  if (!text.ok()) {
    // A missing file stands for a new computer; nothing is written until the first save. Other
    // read errors are returned, as starting from the default would let the next save overwrite
    // existing accounts.
    if (text.error().code() == ENOENT) return AccountsModel::DefaultComputer();
    return text.error();
  }
  AccountsModel::State state;
  if (auto err = json::Decode(*text, state)) return Error::Wrap(path_, err);
  return state;
}

Error SandboxAccounts::Save(const AccountsModel::State& state) {
  // Replaced whole through a temporary file, so a crash never leaves half a computer.
  std::string tmp = path_ + ".tmp";
  // One fixed temporary name is enough because the lock admits one writer at a time. Truncating
  // clears what an interrupted save left behind.
  auto file = File::Open(tmp, kWriteOnly | kCreate | kTruncate, 0600);
  if (!file.ok()) return file.error();
  if (auto err = file->Write(json::Encode(state))) return err;
  // The contents must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (auto err = file->Sync()) return err;
  if (auto err = file->Close()) return err;
  std::error_code ec;
  std::filesystem::rename(tmp, path_, ec);
  if (ec) return Errorf("rename {}: {}", tmp, ec.message());
  // Syncing the folder makes the rename itself last through a crash. A path without a folder has
  // an empty parent, which stands for the current one.
  auto dir = std::filesystem::path(path_).parent_path().string();
  return SyncDir(dir.empty() ? "." : dir);
}

// Changes the state directly, without the checks of the model calls. Load, change and save share
// one lock, so no other process's change is lost in between.
Error SandboxAccounts::Update(const std::function<void(AccountsModel::State&)>& change) {
  SandboxLock lock;
  if (auto err = lock.Acquire(path_)) return err;
  auto state = Load();
  if (!state.ok()) return state.error();
  change(*state);
  return Save(*state);
}

// call does the work on the model, and failed turns an error of the lock, the load or the save
// into the method's own return type.
template <class R>
R SandboxAccounts::With(bool write, const std::function<R(AccountsModel&)>& call,
                        const std::function<R(const Error&)>& failed) {
  // Declared first and so destroyed last: the lock is held until the save is done.
  SandboxLock lock;
  if (auto err = lock.Acquire(path_)) return failed(SandboxError(err));
  auto state = Load();
  if (!state.ok()) return failed(SandboxError(state.error()));
  // The model lives for one call, so recorded calls and fault hooks do not carry over to the next.
  AccountsModel model(std::move(*state));
  R result = call(model);
  // Saves even when the model refused the call, which writes the same accounts again. If the save
  // fails, the caller gets that failure in place of the model's answer.
  if (write) {
    if (auto err = Save(model.state())) return failed(SandboxError(err));
  }
  return result;
}

namespace {
// The cause travels as the detail, which StatusText prefers to the text for the code.
Status Failed(const Error& e) { return {kNerrInternalError, e}; }
}  // namespace

// The caller keeps the resume handle, so paging works across calls although each loads the file
// anew. The lock is not held between pages.
UserPage SandboxAccounts::EnumUsers(uint32_t* resume_handle) {
  return With<UserPage>(
      false, [&](AccountsModel& m) { return m.EnumUsers(resume_handle); },
      [](const Error& e) { return UserPage{Failed(e)}; });
}

Reply<UserInfo1> SandboxAccounts::GetUserInfo1(const std::string& name) {
  return With<Reply<UserInfo1>>(
      false, [&](AccountsModel& m) { return m.GetUserInfo1(name); },
      [](const Error& e) { return Reply<UserInfo1>{Failed(e)}; });
}

Reply<UserInfo10> SandboxAccounts::GetUserInfo10(const std::string& name) {
  return With<Reply<UserInfo10>>(
      false, [&](AccountsModel& m) { return m.GetUserInfo10(name); },
      [](const Error& e) { return Reply<UserInfo10>{Failed(e)}; });
}

// parm_err is left untouched when the lock or the load fails, since the model never runs.
Status SandboxAccounts::AddUser(const UserInfo1& info, uint32_t* parm_err) {
  return With<Status>(true, [&](AccountsModel& m) { return m.AddUser(info, parm_err); }, Failed);
}

Status SandboxAccounts::DeleteUser(const std::string& name) {
  return With<Status>(true, [&](AccountsModel& m) { return m.DeleteUser(name); }, Failed);
}

// The new name and the changed memberships reach the file in one replacement, so no process sees
// one without the other.
Status SandboxAccounts::SetUserName(const std::string& name, const std::string& new_name) {
  return With<Status>(true, [&](AccountsModel& m) { return m.SetUserName(name, new_name); }, Failed);
}

Status SandboxAccounts::SetUserFlags(const std::string& name, uint32_t flags) {
  return With<Status>(true, [&](AccountsModel& m) { return m.SetUserFlags(name, flags); }, Failed);
}

Status SandboxAccounts::SetUserFullName(const std::string& name, const std::string& full_name) {
  return With<Status>(true, [&](AccountsModel& m) { return m.SetUserFullName(name, full_name); }, Failed);
}

Reply<std::vector<std::string>> SandboxAccounts::GetLocalGroups(const std::string& name) {
  using R = Reply<std::vector<std::string>>;
  return With<R>(
      false, [&](AccountsModel& m) { return m.GetLocalGroups(name); }, [](const Error& e) { return R{Failed(e)}; });
}

Status SandboxAccounts::AddLocalGroupMember(const std::string& group, const std::string& domain_and_name) {
  return With<Status>(true, [&](AccountsModel& m) { return m.AddLocalGroupMember(group, domain_and_name); }, Failed);
}

Status SandboxAccounts::DelLocalGroupMember(const std::string& group, const std::string& domain_and_name) {
  return With<Status>(true, [&](AccountsModel& m) { return m.DelLocalGroupMember(group, domain_and_name); }, Failed);
}

// A Result has no status code, so a sandbox failure is returned as the error itself and not
// through Failed.
Result<std::vector<SessionInfo>> SandboxAccounts::EnumerateSessions() {
  using R = Result<std::vector<SessionInfo>>;
  return With<R>(
      false, [&](AccountsModel& m) { return m.EnumerateSessions(); }, [](const Error& e) { return R(e); });
}

Result<std::string> SandboxAccounts::QuerySessionUserName(const std::string& session_id) {
  using R = Result<std::string>;
  return With<R>(
      false, [&](AccountsModel& m) { return m.QuerySessionUserName(session_id); }, [](const Error& e) { return R(e); });
}

// Saved like an account change, so the session stays gone for later calls and other processes.
Error SandboxAccounts::LogoffSession(const std::string& session_id, bool wait) {
  return With<Error>(
      true, [&](AccountsModel& m) { return m.LogoffSession(session_id, wait); }, [](const Error& e) { return e; });
}

Status SandboxAccounts::GetComputerNameEx(int format, uint32_t* size, std::string* name) {
  return With<Status>(false, [&](AccountsModel& m) { return m.GetComputerNameEx(format, size, name); }, Failed);
}

// The answer does not depend on the stored state, yet the call still takes the lock and reads the
// file, and fails if either fails.
Result<std::string> SandboxAccounts::CreateWellKnownSid(int sid_type) {
  using R = Result<std::string>;
  return With<R>(
      false, [&](AccountsModel& m) { return m.CreateWellKnownSid(sid_type); }, [](const Error& e) { return R(e); });
}

Status SandboxAccounts::LookupAccountSid(const std::string& sid, uint32_t* name_size, std::string* name,
                                         uint32_t* domain_size, std::string* domain) {
  return With<Status>(
      false, [&](AccountsModel& m) { return m.LookupAccountSid(sid, name_size, name, domain_size, domain); }, Failed);
}

}  // namespace k7::platform::accounts
