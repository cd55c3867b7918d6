// A sandbox computer kept in a JSON file: the in-memory model, kept while the file stays
// as this process last saw it, saved after every change (or once at the end of a pass),
// under a lock file shared by every process.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>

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

// What tells one version of the file from another: its size and its time of last
// change (nanoseconds on the file systems this runs on); a missing file has none.
struct Stamp {
  bool exists = false;
  uintmax_t size = 0;
  std::filesystem::file_time_type time{};
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp StampOf(const std::string& path) {
  std::error_code ec;
  Stamp s;
  s.size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  s.time = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  s.exists = true;
  return s;
}

}  // namespace

struct SandboxAccounts::Cache {
  std::mutex mu;
  std::unique_ptr<AccountsModel> model;  // the file's state as last read or saved
  Stamp stamp;                           // of the file that state came from
  uint64_t saved = 0;                    // model->Changes() when it was last saved
  int depth = 0;                         // passes open
  // The changes of the open pass, to be made again should the file change meanwhile.
  std::vector<std::function<void(AccountsModel&)>> pending;
};

SandboxAccounts::SandboxAccounts(std::string path) : path_(std::move(path)), cache_(std::make_unique<Cache>()) {}
SandboxAccounts::~SandboxAccounts() = default;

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

Error SandboxAccounts::Update(const std::function<void(AccountsModel::State&)>& change) {
  SandboxLock lock;
  if (auto err = lock.Acquire(path_)) return err;
  auto state = Load();
  if (!state.ok()) return state.error();
  change(*state);
  Error err = Save(*state);
  std::lock_guard l(cache_->mu);
  cache_->model.reset();  // read again at the next call
  return err;
}

namespace {

// The cached model, read again when the file is no longer the one it came from.
// Called with the cache's lock held; `fresh` forces a look at the file.
Error Refresh(SandboxAccounts& sandbox, std::unique_ptr<AccountsModel>& model, Stamp& stamp, uint64_t& saved,
              bool fresh) {
  if (model && !fresh) return {};
  const Stamp now = StampOf(sandbox.path());
  if (model && now == stamp) return {};
  auto state = sandbox.Load();
  if (!state.ok()) return state.error();
  model = std::make_unique<AccountsModel>(std::move(*state));
  model->RecordCalls(false);
  saved = model->Changes();
  stamp = now;
  return {};
}

}  // namespace

template <class R>
R SandboxAccounts::Read(const std::function<R(AccountsModel&)>& call, const std::function<R(const Error&)>& failed) {
  Cache& c = *cache_;
  std::lock_guard l(c.mu);
  // Inside a pass the file is read once; outside, a change by another process counts.
  if (auto err = Refresh(*this, c.model, c.stamp, c.saved, c.depth == 0)) return failed(SandboxError(err));
  return call(*c.model);
}

template <class R>
R SandboxAccounts::Write(std::function<R(AccountsModel&)> call, const std::function<R(const Error&)>& failed,
                         bool now) {
  Cache& c = *cache_;
  std::lock_guard l(c.mu);
  if (c.depth > 0 && !now) {
    if (auto err = Refresh(*this, c.model, c.stamp, c.saved, false)) return failed(SandboxError(err));
    const uint64_t before = c.model->Changes();
    R result = call(*c.model);
    if (c.model->Changes() != before) c.pending.push_back([call](AccountsModel& m) { (void)call(m); });
    return result;
  }
  SandboxLock lock;
  if (auto err = lock.Acquire(path_)) return failed(SandboxError(err));
  const Stamp on_disk = StampOf(path_);
  if (c.model && on_disk != c.stamp) {
    // Another process saved the file since: what this pass changed so far is made again
    // on its state, and this call goes on from there.
    auto state = Load();
    if (!state.ok()) return failed(SandboxError(state.error()));
    auto fresh = std::make_unique<AccountsModel>(std::move(*state));
    fresh->RecordCalls(false);
    for (const auto& redo : c.pending) redo(*fresh);
    c.model = std::move(fresh);
    c.saved = 0;  // to be saved with this call
    c.stamp = on_disk;
  }
  if (auto err = Refresh(*this, c.model, c.stamp, c.saved, false)) return failed(SandboxError(err));
  R result = call(*c.model);
  if (c.model->Changes() != c.saved) {
    Error err = Save(c.model->state());
    if (err) {
      c.model.reset();
      return failed(SandboxError(err));
    }
    c.saved = c.model->Changes();
    c.stamp = StampOf(path_);
    c.pending.clear();
  }
  return result;
}

Error SandboxAccounts::BeginPass() {
  std::lock_guard l(cache_->mu);
  if (cache_->depth++ == 0) {
    if (auto err = Refresh(*this, cache_->model, cache_->stamp, cache_->saved, true)) {
      --cache_->depth;
      return SandboxError(err);
    }
  }
  return {};
}

Error SandboxAccounts::EndPass() {
  {
    std::lock_guard l(cache_->mu);
    if (cache_->depth == 0) return {};
    if (--cache_->depth > 0) return {};
    if (cache_->pending.empty()) return {};
  }
  // The pass's changes saved in one write (made again on the file's state when another
  // process changed it meanwhile).
  return Write<Error>([](AccountsModel&) { return Error(); }, [](const Error& e) { return e; });
}

namespace {
// The cause travels as the detail, which StatusText prefers to the text for the code.
Status Failed(const Error& e) { return {kNerrInternalError, e}; }
}  // namespace

UserPage SandboxAccounts::EnumUsers(uint32_t* resume_handle) {
  return Read<UserPage>([&](AccountsModel& m) { return m.EnumUsers(resume_handle); },
                        [](const Error& e) { return UserPage{Failed(e)}; });
}

Reply<UserInfo1> SandboxAccounts::GetUserInfo1(const std::string& name) {
  return Read<Reply<UserInfo1>>([&](AccountsModel& m) { return m.GetUserInfo1(name); },
                                [](const Error& e) { return Reply<UserInfo1>{Failed(e)}; });
}

Reply<UserInfo10> SandboxAccounts::GetUserInfo10(const std::string& name) {
  return Read<Reply<UserInfo10>>([&](AccountsModel& m) { return m.GetUserInfo10(name); },
                                 [](const Error& e) { return Reply<UserInfo10>{Failed(e)}; });
}

Reply<UserInfo23> SandboxAccounts::GetUserInfo23(const std::string& name) {
  return Read<Reply<UserInfo23>>([&](AccountsModel& m) { return m.GetUserInfo23(name); },
                                 [](const Error& e) { return Reply<UserInfo23>{Failed(e)}; });
}

Reply<std::vector<std::string>> SandboxAccounts::FindUsers(const std::string& name) {
  using R = Reply<std::vector<std::string>>;
  return Read<R>([&](AccountsModel& m) { return m.FindUsers(name); }, [](const Error& e) { return R{Failed(e)}; });
}

Status SandboxAccounts::AddUser(const UserInfo1& info, uint32_t* parm_err) {
  // Written at once: the caller may hand the account to another program right away.
  return Write<Status>([info, parm_err](AccountsModel& m) { return m.AddUser(info, parm_err); }, Failed, true);
}

Status SandboxAccounts::DeleteUser(const std::string& name) {
  return Write<Status>([name](AccountsModel& m) { return m.DeleteUser(name); }, Failed, true);
}

Status SandboxAccounts::SetUserName(const std::string& name, const std::string& new_name) {
  // A rename is saved at once also inside a pass: lost, it would part the account from
  // its directory user.
  return Write<Status>([name, new_name](AccountsModel& m) { return m.SetUserName(name, new_name); }, Failed, true);
}

Status SandboxAccounts::SetUserFlags(const std::string& name, uint32_t flags) {
  return Write<Status>([name, flags](AccountsModel& m) { return m.SetUserFlags(name, flags); }, Failed);
}

Status SandboxAccounts::SetUserFullName(const std::string& name, const std::string& full_name) {
  return Write<Status>([name, full_name](AccountsModel& m) { return m.SetUserFullName(name, full_name); }, Failed);
}

Reply<std::vector<std::string>> SandboxAccounts::GetLocalGroups(const std::string& name) {
  using R = Reply<std::vector<std::string>>;
  return Read<R>([&](AccountsModel& m) { return m.GetLocalGroups(name); }, [](const Error& e) { return R{Failed(e)}; });
}

Status SandboxAccounts::AddLocalGroupMember(const std::string& group, const std::string& domain_and_name) {
  return Write<Status>(
      [group, domain_and_name](AccountsModel& m) { return m.AddLocalGroupMember(group, domain_and_name); }, Failed);
}

Status SandboxAccounts::DelLocalGroupMember(const std::string& group, const std::string& domain_and_name) {
  return Write<Status>(
      [group, domain_and_name](AccountsModel& m) { return m.DelLocalGroupMember(group, domain_and_name); }, Failed);
}

Result<std::vector<SessionInfo>> SandboxAccounts::EnumerateSessions() {
  using R = Result<std::vector<SessionInfo>>;
  return Read<R>([&](AccountsModel& m) { return m.EnumerateSessions(); }, [](const Error& e) { return R(e); });
}

Result<std::string> SandboxAccounts::QuerySessionUserName(const std::string& session_id) {
  using R = Result<std::string>;
  return Read<R>([&](AccountsModel& m) { return m.QuerySessionUserName(session_id); },
                 [](const Error& e) { return R(e); });
}

Error SandboxAccounts::LogoffSession(const std::string& session_id, bool wait) {
  // A session ends when asked, not at the end of a pass.
  return Write<Error>([session_id, wait](AccountsModel& m) { return m.LogoffSession(session_id, wait); },
                      [](const Error& e) { return e; }, true);
}

Status SandboxAccounts::GetComputerNameEx(int format, uint32_t* size, std::string* name) {
  return Read<Status>([&](AccountsModel& m) { return m.GetComputerNameEx(format, size, name); }, Failed);
}

Result<std::string> SandboxAccounts::CreateWellKnownSid(int sid_type) {
  using R = Result<std::string>;
  return Read<R>([&](AccountsModel& m) { return m.CreateWellKnownSid(sid_type); }, [](const Error& e) { return R(e); });
}

Status SandboxAccounts::LookupAccountSid(const std::string& sid, uint32_t* name_size, std::string* name,
                                         uint32_t* domain_size, std::string* domain) {
  return Read<Status>([&](AccountsModel& m) { return m.LookupAccountSid(sid, name_size, name, domain_size, domain); },
                      Failed);
}

}  // namespace k7::platform::accounts
