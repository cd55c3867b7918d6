// The machine's local accounts, groups and sessions on Windows: the network-management
// calls (netapi32) and the terminal-services calls (wtsapi32), always on the local
// computer (server name null) and always in their UTF-16 forms. Status codes are handed
// on as the calls give them; every buffer a call hands out is freed on every path.
#include "platform/windows/win.h"
// After <windows.h>: these take its types.
#include <lm.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <vector>

// <windows.h> names this as a macro of its W entry point; here it is the interface's
// own method.
#undef GetComputerNameEx
#include "platform/accounts.h"

namespace k7::platform::accounts {
namespace {

constexpr uint32_t kErrorNoUnicodeTranslation = ERROR_NO_UNICODE_TRANSLATION;  // 1113
// The largest buffer handed to the name calls, in UTF-16 units: a caller's capacity is
// trusted only this far.
constexpr uint32_t kMaxNameUnits = 32768;

// The codes StatusText knows; others carry the system's own text as their detail.
bool KnownCode(uint32_t code) {
  // A code listed here leaves FromCode with an empty detail; success is among them, so it costs no
  // message lookup.
  switch (code) {
    case kSuccess: case kErrorAccessDenied: case kErrorInvalidParameter: case kErrorInsufficientBuffer:
    case kErrorBusy: case kErrorMoreData: case kErrorNoneMapped: case kErrorMemberNotInAlias:
    case kErrorMemberInAlias: case kErrorNoSuchMember: case kNerrInternalError: case kNerrBadUsername:
    case kNerrGroupNotFound: case kNerrUserNotFound: case kNerrGroupExists: case kNerrUserExists:
      return true;
    default:
      return false;
  }
}

// The text of a network-management status (NERR_*, 2100 to 2999): those live in
// netmsg.dll, not among the system's messages.
std::string NetMessage(uint32_t code) {
  // Loaded at the first such status and kept from then on; a failed load is remembered too and not
  // tried again. The flags map the file as data, so none of its code runs, and look for it in the
  // system folder alone.
  static const HMODULE netmsg =
      ::LoadLibraryExW(L"netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_SYSTEM32);
  wchar_t* buf = nullptr;
  DWORD n = 0;
  if (netmsg) {
    // With ALLOCATE_BUFFER the call takes the address of a pointer where it otherwise takes a
    // buffer, hence the cast, and what it stores there must go back through LocalFree.
    // IGNORE_INSERTS is needed because no arguments are passed: a %1 in the message would
    // otherwise ask for one.
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                         netmsg, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  if (n > 0 && buf) text = win::Narrow(std::wstring_view(buf, n)).value_or("");
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // If the module, the message or its conversion is missing, the number itself becomes the text,
  // so the detail is never empty: 2250 gives "network management status 2250".
  return text.empty() ? fmt::format("network management status {}", code) : text;
}

// Turns the result of a call into a Status that keeps the number whatever happens to the text. For
// codes KnownCode does not list, the range picks the source of the text: 2999 goes to NetMessage,
// 3000 to win::ErrorText.
Status FromCode(uint32_t code) {
  if (KnownCode(code)) return {code, {}};
  const std::string text = code >= 2100 && code < 3000 ? NetMessage(code) : win::ErrorText(code);
  return {code, Error::Code(text, "win32", static_cast<long>(code))};
}

// A text as the calls take it. A zero inside would end the UTF-16 text early and name
// another account, and ill-formed UTF-8 has no UTF-16 form: neither reaches a call.
struct CallText {
  // Usable only when status is ok; after a failure it is empty, so status has to be checked before
  // the text is passed to a call.
  std::wstring text;
  Status status;
};

// `what` names the field in the message. The value itself is left out, which matters because
// passwords come through here too.
CallText ToCall(std::string_view what, std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) {
    return {{}, {kErrorInvalidParameter, Error::Code(fmt::format("the {} holds a zero character", what), "win32",
                                                     kErrorInvalidParameter)}};
  }
  auto wide = win::Wide(utf8);
  if (!wide.ok()) {
    return {{}, {kErrorNoUnicodeTranslation,
                 Error::Code(fmt::format("the {} is not well-formed UTF-8", what), "win32", kErrorNoUnicodeTranslation)}};
  }
  return {std::move(*wide), {}};
}

// A text a call handed out (possibly null).
Result<std::string> FromCall(const wchar_t* text) {
  // Null becomes the empty text, so an unset field and an empty one look alike to the caller.
  // Other texts are read up to their terminator; a buffer that comes with a length of its own is
  // converted elsewhere.
  if (!text) return std::string();
  return win::Narrow(std::wstring_view(text));
}

// Frees a network-management buffer when it goes out of scope.
struct NetBuffer {
  // Filled by a call through &buf.p, and still null if the call hands out nothing. One holder
  // serves one call: a second would overwrite the pointer and lose the first buffer.
  LPBYTE p = nullptr;
  NetBuffer() = default;
  // Two holders of the same pointer would free it twice.
  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;
  ~NetBuffer() {
    if (p) ::NetApiBufferFree(p);
  }
};

// Frees a terminal-services buffer when it goes out of scope.
template <class T>
struct WtsBuffer {
  // Separate from NetBuffer because this memory has to go back through WTSFreeMemory.
  T* p = nullptr;
  WtsBuffer() = default;
  WtsBuffer(const WtsBuffer&) = delete;
  WtsBuffer& operator=(const WtsBuffer&) = delete;
  ~WtsBuffer() {
    if (p) ::WTSFreeMemory(p);
  }
};

// A session id as the enumeration hands it out: a decimal number. WTS_CURRENT_SESSION
// is refused: it would stand for the caller's own session, never one enumerated.
Result<DWORD> SessionId(const std::string& id) {
  // Ten digits are the length of the largest DWORD, 4294967295, and keep stoull below from
  // overflowing. Testing for digits also refuses forms that stoull would accept, such as "-1" or "
  // 2".
  if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("no session \"{}\"", id);
  }
  const unsigned long long v = std::stoull(id);
  // WTS_CURRENT_SESSION is 4294967295, so this also stops numbers too large for a DWORD:
  // 4294967296 has ten digits and would be cut to session 0 by the cast.
  if (v >= WTS_CURRENT_SESSION) return Errorf("no session \"{}\"", id);
  return static_cast<DWORD>(v);
}

// Wipes a password's UTF-16 copy before its memory is released.
struct Wiped {
  // A reference, so the holder must be declared after the text: locals are destroyed in reverse
  // order, and the wipe has to run while the characters still exist.
  std::wstring& text;
  ~Wiped() {
    // SecureZeroMemory is not optimised away, as a plain memset just before release may be. It
    // counts bytes, hence the factor.
    if (!text.empty()) ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
  }
};

// Null tells the call that the field is not given. The pointer otherwise leads into `text`, which
// must outlive the call.
LPWSTR OrNull(std::wstring& text) { return text.empty() ? nullptr : text.data(); }

// For an answer that arrived but could not be converted: the system reported no code for that, so
// this one stands in.
Status Internal(const Error& e) { return {kNerrInternalError, e}; }

class SystemAccounts : public AccountsApi {
 public:
  // Reads one page of account names. `resume_handle` must not be null: it holds 0 to start, and
  // the value written back is what continues the listing.
  UserPage EnumUsers(uint32_t* resume_handle) override {
    UserPage page;
    NetBuffer buf;
    DWORD read = 0, total = 0;
    // The call wants a DWORD pointer, and uint32_t is a different type, so a copy goes in and is
    // written back whatever the status.
    DWORD resume = *resume_handle;
    const NET_API_STATUS st =
        ::NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &buf.p, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    *resume_handle = resume;
    page.status = FromCode(st);
    page.entries_read = read;
    page.total_entries = total;
    // The buffer decides here, not the status: with kErrorMoreData the call hands out a valid
    // partial page, whose names must be read while the status still tells the caller to go on.
    if (!buf.p) return page;
    std::vector<std::string> names;
    const auto* entries = reinterpret_cast<const USER_INFO_0*>(buf.p);
    for (DWORD i = 0; i < read; ++i) {
      auto name = FromCall(entries[i].usri0_name);
      if (!name.ok()) {
        page.status = Internal(name.error());
        // One bad name fails the page: the names gathered so far are dropped, because page.buffer
        // is set only after the loop.
        return page;
      }
      names.push_back(std::move(*name));
    }
    page.buffer = std::move(names);
    return page;
  }

  Reply<UserInfo1> GetUserInfo1(const std::string& name) override {
    Reply<UserInfo1> r;
    CallText n = ToCall("user name", name);
    if (!n.status.ok()) {
      r.status = n.status;
      return r;
    }
    NetBuffer buf;
    // The level decides the layout of the buffer, so the 1 here and the cast to USER_INFO_1 below
    // must change together.
    r.status = FromCode(::NetUserGetInfo(nullptr, n.text.c_str(), 1, &buf.p));
    if (!r.status.ok() || !buf.p) return r;
    const auto* u = reinterpret_cast<const USER_INFO_1*>(buf.p);
    auto user = FromCall(u->usri1_name);
    auto home = FromCall(u->usri1_home_dir);
    auto comment = FromCall(u->usri1_comment);
    auto script = FromCall(u->usri1_script_path);
    // Each text must have converted before it is dereferenced below; the first failure in this
    // order becomes the status.
    for (const Error* e : {&user.error(), &home.error(), &comment.error(), &script.error()}) {
      if (*e) {
        r.status = Internal(*e);
        return r;
      }
    }
    // The password is never read back.
    r.buffer = UserInfo1{*user, "", u->usri1_password_age, u->usri1_priv, *home, *comment, u->usri1_flags, *script};
    return r;
  }

  // Takes the same path as GetUserInfo1 at level 10, whose layout has the full name and the user's
  // own comment but no flags, privilege or password age.
  Reply<UserInfo10> GetUserInfo10(const std::string& name) override {
    Reply<UserInfo10> r;
    CallText n = ToCall("user name", name);
    if (!n.status.ok()) {
      r.status = n.status;
      return r;
    }
    NetBuffer buf;
    r.status = FromCode(::NetUserGetInfo(nullptr, n.text.c_str(), 10, &buf.p));
    if (!r.status.ok() || !buf.p) return r;
    const auto* u = reinterpret_cast<const USER_INFO_10*>(buf.p);
    auto user = FromCall(u->usri10_name);
    auto comment = FromCall(u->usri10_comment);
    auto usr_comment = FromCall(u->usri10_usr_comment);
    auto full = FromCall(u->usri10_full_name);
    for (const Error* e : {&user.error(), &comment.error(), &usr_comment.error(), &full.error()}) {
      if (*e) {
        r.status = Internal(*e);
        return r;
      }
    }
    r.buffer = UserInfo10{*user, *comment, *usr_comment, *full};
    return r;
  }

  Reply<UserInfo23> GetUserInfo23(const std::string& name) override {
    Reply<UserInfo23> r;
    CallText n = ToCall("user name", name);
    if (!n.status.ok()) {
      r.status = n.status;
      return r;
    }
    NetBuffer buf;
    r.status = FromCode(::NetUserGetInfo(nullptr, n.text.c_str(), 23, &buf.p));
    if (!r.status.ok() || !buf.p) return r;
    const auto* u = reinterpret_cast<const USER_INFO_23*>(buf.p);
    auto user = FromCall(u->usri23_name);
    auto full = FromCall(u->usri23_full_name);
    auto comment = FromCall(u->usri23_comment);
    for (const Error* e : {&user.error(), &full.error(), &comment.error()}) {
      if (*e) {
        r.status = Internal(*e);
        return r;
      }
    }
    std::string sid;
    if (u->usri23_user_sid) {
      LPWSTR text = nullptr;
      if (!::ConvertSidToStringSidW(u->usri23_user_sid, &text)) {
        r.status = FromCode(::GetLastError());
        return r;
      }
      auto narrow = FromCall(text);
      ::LocalFree(text);
      if (!narrow.ok()) {
        r.status = Internal(narrow.error());
        return r;
      }
      sid = std::move(*narrow);
    }
    r.buffer = UserInfo23{*user, *full, *comment, u->usri23_flags, sid, IsWellKnownMachineAccount(sid)};
    return r;
  }

  // Windows matches account names without regard to case: a name stands for at most
  // one account.
  Reply<std::vector<std::string>> FindUsers(const std::string& name) override {
    Reply<std::vector<std::string>> r;
    auto info = GetUserInfo10(name);
    if (info.status.code == kNerrUserNotFound) {
      r.buffer.emplace();
      return r;
    }
    r.status = info.status;
    if (!info.status.ok() || !info.buffer) return r;
    r.buffer = std::vector<std::string>{info.buffer->name};
    return r;
  }

  // Creates an account. On failure *parm_err, if given, identifies the field: a text that fails
  // ToCall sets its *_PARMNUM here, otherwise the index reported by the call is handed on. On
  // success it is left as it was.
  Status AddUser(const UserInfo1& info, uint32_t* parm_err) override {
    CallText name = ToCall("user name", info.name);
    CallText password = ToCall("password", info.password);
    // Declared right after the conversion so that every return below wipes the copy.
    Wiped wipe{password.text};
    CallText home = ToCall("home folder", info.home_dir);
    CallText comment = ToCall("comment", info.comment);
    CallText script = ToCall("script path", info.script_path);
    // The order settles which field is reported when several are bad: the name comes before the
    // comment.
    const std::pair<const CallText*, DWORD> fields[] = {{&name, USER_NAME_PARMNUM},
                                                        {&password, USER_PASSWORD_PARMNUM},
                                                        {&home, USER_HOME_DIR_PARMNUM},
                                                        {&comment, USER_COMMENT_PARMNUM},
                                                        {&script, USER_SCRIPT_PATH_PARMNUM}};
    for (const auto& [field, parm] : fields) {
      if (!field->status.ok()) {
        if (parm_err) *parm_err = parm;
        return field->status;
      }
    }
    USER_INFO_1 ui{};
    // Name and password are passed even when empty, which leaves the verdict to the system; the
    // other texts turn null through OrNull. The structure only points into the CallText objects,
    // so they must live until the call returns.
    ui.usri1_name = name.text.data();
    ui.usri1_password = password.text.data();
    ui.usri1_password_age = info.password_age;
    ui.usri1_priv = info.priv;
    ui.usri1_home_dir = OrNull(home.text);
    ui.usri1_comment = OrNull(comment.text);
    ui.usri1_flags = info.flags;
    ui.usri1_script_path = OrNull(script.text);
    DWORD err = 0;
    const NET_API_STATUS st = ::NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&ui), &err);
    if (parm_err && st != NERR_Success) *parm_err = err;
    return FromCode(st);
  }

  Status DeleteUser(const std::string& name) override {
    CallText n = ToCall("user name", name);
    if (!n.status.ok()) return n.status;
    return FromCode(::NetUserDel(nullptr, n.text.c_str()));
  }

  Status SetUserName(const std::string& name, const std::string& new_name) override {
    CallText n = ToCall("user name", name);
    if (!n.status.ok()) return n.status;
    CallText to = ToCall("new user name", new_name);
    if (!to.status.ok()) return to.status;
    // Level 0 consists of the name alone, so setting it renames the account.
    USER_INFO_0 ui{to.text.data()};
    return SetInfo(n, 0, &ui);
  }

  Status SetUserFlags(const std::string& name, uint32_t flags) override {
    CallText n = ToCall("user name", name);
    if (!n.status.ok()) return n.status;
    // Level 1008 replaces the flags as a whole. To change one bit, a caller has to read the
    // current value first, for instance with GetUserInfo1, and send it back with that bit altered.
    USER_INFO_1008 ui{flags};
    return SetInfo(n, 1008, &ui);
  }

  Status SetUserFullName(const std::string& name, const std::string& full_name) override {
    CallText n = ToCall("user name", name);
    if (!n.status.ok()) return n.status;
    CallText full = ToCall("full name", full_name);
    if (!full.status.ok()) return full.status;
    // An empty text clears the full name (a null pointer would leave it as it is).
    USER_INFO_1011 ui{full.text.data()};
    return SetInfo(n, 1011, &ui);
  }

  Reply<std::vector<std::string>> GetLocalGroups(const std::string& name) override {
    Reply<std::vector<std::string>> r;
    CallText n = ToCall("user name", name);
    if (!n.status.ok()) {
      r.status = n.status;
      return r;
    }
    NetBuffer buf;
    DWORD read = 0, total = 0;
    // LG_INCLUDE_INDIRECT adds the local groups the user belongs to only through a global group.
    r.status = FromCode(::NetUserGetLocalGroups(nullptr, n.text.c_str(), 0, LG_INCLUDE_INDIRECT, &buf.p,
                                                MAX_PREFERRED_LENGTH, &read, &total));
    // As in EnumUsers, the names are read whenever there is a buffer, even if the status is not
    // success.
    if (!buf.p) return r;
    std::vector<std::string> groups;
    const auto* entries = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buf.p);
    for (DWORD i = 0; i < read; ++i) {
      auto group = FromCall(entries[i].lgrui0_name);
      if (!group.ok()) {
        r.status = Internal(group.error());
        return r;
      }
      groups.push_back(std::move(*group));
    }
    r.buffer = std::move(groups);
    return r;
  }

  Status AddLocalGroupMember(const std::string& group, const std::string& domain_and_name) override {
    return ChangeMember(group, domain_and_name, ::NetLocalGroupAddMembers);
  }

  Status DelLocalGroupMember(const std::string& group, const std::string& domain_and_name) override {
    return ChangeMember(group, domain_and_name, ::NetLocalGroupDelMembers);
  }

  Result<std::vector<SessionInfo>> EnumerateSessions() override {
    WtsBuffer<WTS_SESSION_INFOW> buf;
    DWORD count = 0;
    if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &buf.p, &count)) {
      return win::WinError("WTSEnumerateSessions", "of this computer", ::GetLastError());
    }
    std::vector<SessionInfo> out;
    for (DWORD i = 0; i < count && buf.p; ++i) {
      auto station = FromCall(buf.p[i].pWinStationName);
      if (!station.ok()) return station.error();
      // Decimal text is the form SessionId reads back, so these ids can be passed straight to
      // QuerySessionUserName and LogoffSession.
      out.push_back({std::to_string(buf.p[i].SessionId), std::move(*station)});
    }
    return out;
  }

  Result<std::string> QuerySessionUserName(const std::string& session_id) override {
    auto id = SessionId(session_id);
    if (!id.ok()) return id.error();
    WtsBuffer<wchar_t> buf;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, *id, WTSUserName, &buf.p, &bytes)) {
      return win::WinError("WTSQuerySessionInformation", fmt::format("user of session {}", *id), ::GetLastError());
    }
    // No buffer counts as an empty user name, not as an error.
    if (!buf.p) return std::string();
    // A zero-terminated text; its byte count includes the terminator.
    const size_t units = ::wcsnlen(buf.p, bytes / sizeof(wchar_t));
    return win::Narrow(std::wstring_view(buf.p, units));
  }

  Error LogoffSession(const std::string& session_id, bool wait) override {
    auto id = SessionId(session_id);
    if (!id.ok()) return id.error();
    // Without `wait` the call returns before the logoff is complete, so success then means only
    // that it was started.
    if (!::WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, *id, wait ? TRUE : FALSE)) {
      return win::WinError("WTSLogoffSession", fmt::format("session {}", *id), ::GetLastError());
    }
    return {};
  }

  // *size counts UTF-16 units, not bytes of the UTF-8 result. It is the capacity on entry, the
  // length without terminator on success, and the capacity needed, terminator included, on
  // ERROR_MORE_DATA. For an eight-letter name, a first call with 0 gives 9, and a second with 9
  // succeeds and gives 8.
  Status GetComputerNameEx(int format, uint32_t* size, std::string* name) override {
    DWORD n = std::min(*size, kMaxNameUnits);
    // At least one element, even for capacity 0; in that case the call gets a null pointer, its
    // form for asking the size.
    std::vector<wchar_t> buf(std::max<DWORD>(n, 1));
    if (!::GetComputerNameExW(static_cast<COMPUTER_NAME_FORMAT>(format), n ? buf.data() : nullptr, &n)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_MORE_DATA) *size = n;
      return FromCode(err);
    }
    // After success n leaves out the terminator, so the view holds just the name. The outputs are
    // written only once the conversion has worked.
    auto text = win::Narrow(std::wstring_view(buf.data(), n));
    if (!text.ok()) return Internal(text.error());
    *name = std::move(*text);
    *size = n;
    return {};
  }

  // Builds the SID in binary and returns its text form, for example "S-1-5-32-544" for
  // WinBuiltinAdministratorsSid. SECURITY_MAX_SID_SIZE has room for any SID, so there is no need
  // to ask for the size first.
  Result<std::string> CreateWellKnownSid(int sid_type) override {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!::CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(sid_type), nullptr, sid, &size)) {
      const DWORD err = ::GetLastError();
      return Error::Code(win::ErrorText(err), "win32", static_cast<long>(err));
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
      const DWORD err = ::GetLastError();
      return Error::Code(win::ErrorText(err), "win32", static_cast<long>(err));
    }
    // The text was allocated by the call and must go back through LocalFree, after Narrow has
    // copied from it.
    std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(text, &::LocalFree);
    return win::Narrow(text);
  }

  // Works in two rounds like GetComputerNameEx, but with two sizes. For "BUILTIN" and
  // "Administrators", a first call with 0 and 0 reports 15 for the name and 8 for the domain,
  // terminators included; a second with those capacities succeeds and sets 14 and 7.
  Status LookupAccountSid(const std::string& sid, uint32_t* name_size, std::string* name, uint32_t* domain_size,
                          std::string* domain) override {
    CallText text = ToCall("security identifier", sid);
    if (!text.status.ok()) return text.status;
    PSID binary = nullptr;
    if (!::ConvertStringSidToSidW(text.text.c_str(), &binary)) return FromCode(::GetLastError());
    // Takes over the SID at once, so it is freed on each return below.
    std::unique_ptr<void, decltype(&::LocalFree)> owned(binary, &::LocalFree);
    DWORD n = std::min(*name_size, kMaxNameUnits);
    DWORD d = std::min(*domain_size, kMaxNameUnits);
    std::vector<wchar_t> name_buf(std::max<DWORD>(n, 1)), domain_buf(std::max<DWORD>(d, 1));
    // The call requires a place for the kind of account; it is not handed on.
    SID_NAME_USE use{};
    if (!::LookupAccountSidW(nullptr, binary, n ? name_buf.data() : nullptr, &n, d ? domain_buf.data() : nullptr, &d,
                             &use)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_INSUFFICIENT_BUFFER) {
        *name_size = n;
        *domain_size = d;
      }
      return FromCode(err);
    }
    // Both texts are converted before an output is written, so a failure here leaves the caller's
    // four values as they were.
    auto name_text = win::Narrow(std::wstring_view(name_buf.data(), n));
    if (!name_text.ok()) return Internal(name_text.error());
    auto domain_text = win::Narrow(std::wstring_view(domain_buf.data(), d));
    if (!domain_text.ok()) return Internal(domain_text.error());
    *name = std::move(*name_text);
    *domain = std::move(*domain_text);
    *name_size = n;
    *domain_size = d;
    return {};
  }

 private:
  // `info` must point to the structure that belongs to `level`: USER_INFO_0 for 0, USER_INFO_1008
  // for 1008, USER_INFO_1011 for 1011. The void pointer keeps the compiler from noticing a
  // mismatch.
  static Status SetInfo(CallText& name, DWORD level, void* info) {
    DWORD parm_err = 0;
    return FromCode(::NetUserSetInfo(nullptr, name.text.c_str(), level, static_cast<LPBYTE>(info), &parm_err));
  }

  using MemberCall = NET_API_STATUS(WINAPI*)(LPCWSTR, LPCWSTR, DWORD, LPBYTE, DWORD);

  // Adding and removing differ only in `call`, since both functions share one signature. Level 3
  // identifies the member by its domain and name instead of a SID, and the final 1 is the number
  // of entries.
  static Status ChangeMember(const std::string& group, const std::string& domain_and_name, MemberCall call) {
    CallText g = ToCall("group name", group);
    if (!g.status.ok()) return g.status;
    CallText member = ToCall("member name", domain_and_name);
    if (!member.status.ok()) return member.status;
    LOCALGROUP_MEMBERS_INFO_3 entry{member.text.data()};
    return FromCode(call(nullptr, g.text.c_str(), 3, reinterpret_cast<LPBYTE>(&entry), 1));
  }
};

}  // namespace

// The options name the Linux account files and tools; Windows has one set of accounts
// and asks the system for them.
std::shared_ptr<AccountsApi> OpenSystemAccounts(SystemOptions) { return std::make_shared<SystemAccounts>(); }

std::shared_ptr<AccountsApi> OpenAccounts() { return OpenSystemAccounts(); }

}  // namespace k7::platform::accounts
