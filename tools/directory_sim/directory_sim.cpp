/*
 * Plays the directory for device agents: it keeps users and devices in memory, serves them over
 * WebSocket connections and can misbehave on request. A dial is checked on the server's I/O thread
 * (Admit); the acceptor thread then wraps the connection in a Session whose own thread records
 * incoming messages and answers the queries among them. The public methods work on the same tables
 * from the caller's thread and push change events to the sessions still up. One mutex guards the
 * tables, the session list and the message history, and it is released before anything is sent.
 * Shutdown has a fixed order: stop signal, acceptor, session threads, server.
 */
#include "tools/directory_sim/directory_sim.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "lib/user/user.h"
#include "lib/utils/encoding.h"
#include "lib/utils/sync.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/envelope.h"
#include "platform/accounts.h"
#include "platform/fs.h"
#include "tests/cloud/ws_server.h"
#include "tools/signin_client/password.h"
#include "util/signature/signature.h"

namespace k7::dirsim {

using namespace std::chrono_literals;

namespace {

// The longest an idle accept or receive blocks before its loop looks at the stop signal again, so
// it also sets how long the destructor may wait for an idle thread.
constexpr auto kPoll = 200ms;
constexpr std::string_view kDefaultDeviceStatus = "updated";

// RSASSA-PKCS1-v1_5 with SHA-256 under a PEM public key.
bool VerifyRsaSha256(const std::string& public_pem, std::string_view data, std::span<const uint8_t> signature) {
  // The memory BIO reads the string in place, so `public_pem` has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())),
                                                 BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!pub || EVP_PKEY_base_id(pub.get()) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Set by EVP_DigestVerifyInit and owned by `ctx`; it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pub.get()) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  // OpenSSL answers 1 for a match, 0 for a mismatch and may answer a negative value for other
  // errors, so the result is compared with 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Parses the key the same way as VerifyRsaSha256, so a key that RegisterDevice accepts can also be
// loaded when the device dials.
bool IsPublicKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  return pub && EVP_PKEY_base_id(pub.get()) == EVP_PKEY_RSA;
}

// Exact, case-sensitive match: "sudo" passes, "Sudo" does not. Seeds and SetPrivilege both go
// through here.
bool IsPrivilege(std::string_view p) {
  return p == "administrator" || p == "sudo" || p == "local_admin" || p == "general";
}

template <class T>
Result<T> LoadJsonFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text.ok()) return text.error();
  T out;
  // Decode yields an error that tests true on failure; the path is put in front because the
  // decoder's message alone would not say which file was meant.
  if (auto err = json::Decode(*text, out)) return Wrapf(err, "{}: {}", path, err.message());
  return out;
}

}  // namespace

Result<StateFile> LoadStateFile(const std::string& path) { return LoadJsonFile<StateFile>(path); }
Result<DeviceRegistration> LoadRegistrationFile(const std::string& path) {
  return LoadJsonFile<DeviceRegistration>(path);
}

// One accepted connection. The session list, the serving thread and the snapshots made by Live
// share ownership, so a session taken off the list stays valid for whoever still uses it.
struct Session {
  std::string uuid;
  std::shared_ptr<k7test::ServerConn> conn;
  std::thread thread;
  // Set under the Impl's mutex as the last act of Serve; the accept loop joins `thread` only after
  // it has seen this flag.
  std::atomic<bool> ended{false};
};

// `rec` goes to devices as it stands. `forbidden` is kept beside it because it decides which list
// of an answer the user lands in and is not part of the record.
struct SimUser {
  user::UserCtx rec;
  bool forbidden = false;
};

std::string_view HostilityName(Hostility h) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point at a
  // mode added without a name; "?" covers values outside the enumeration.
  switch (h) {
    case Hostility::kNone: return "none";
    case Hostility::kFlood: return "flood";
    case Hostility::kHugeMessages: return "huge";
    case Hostility::kDeepNesting: return "deep";
    case Hostility::kHugeUserAnswer: return "huge-users";
    case Hostility::kSilent: return "silent";
    case Hostility::kCutMidFrame: return "cut";
    case Hostility::kSilentUsers: return "silent-users";
    case Hostility::kGiantMessage: return "giant";
    case Hostility::kAllUsers: return "all-users";
  }
  return "?";
}

namespace {

// 8 << 20 is 8388608 bytes, the length of the filler text before the JSON around it is added.
constexpr size_t kHugeMessageBytes = 8u << 20;
constexpr size_t kGiantMessageBytes = 200u << 20;
constexpr size_t kDeepLevels = 100000;
constexpr size_t kHugeUserCount = 100000;

// A text frame header (server frames are not masked) that announces `length` bytes.
std::string FrameHeader(uint64_t length) {
  // 0x81 is the final-fragment bit plus the text opcode, and 127 says that a 64-bit length
  // follows. The protocol wants that form for lengths above 65535, which the announced 1 << 20 is.
  std::string h = {static_cast<char>(0x81), static_cast<char>(127)};
  // Most significant byte first: 1 << 20 becomes 00 00 00 00 00 10 00 00.
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return h;
}

// The JSON text of `levels` nested lists.
std::string Nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

struct DirectorySim::Impl {
  Options opts;
  // Serve reads it once when a session starts, so a new mode applies to later connections;
  // kSilentUsers is the exception and is looked up again for every message.
  std::atomic<Hostility> hostility{Hostility::kNone};
  // Raised by the session's own thread when it starts serving, not by the admission check.
  std::atomic<size_t> admitted{0};
  // Optional because Start fills it late, either from the given PEM pair or with a new authority.
  std::optional<k7test::TestCa> ca;
  k7test::CertAndKey authority;
  std::unique_ptr<k7test::WsServer> server;
  StopSignal stop;
  std::thread acceptor;

  // Guards the members below, the name index included. It is not recursive: Check, Live, Record,
  // StatusOf, AnswerUsers and Push take it themselves and must be called without it, while Index
  // and Find expect the caller to hold it.
  mutable std::mutex mu;
  // Notified when a message is recorded and when a session begins or ends, which is what
  // WaitReceived and WaitConnected wait for.
  mutable std::condition_variable cv;
  std::vector<SimUser> users;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, DeviceRegistration, std::less<>> devices;
  // In order of acceptance; Live walks it backwards to put the newest connection first.
  std::vector<std::shared_ptr<Session>> sessions;
  std::deque<Received> received;
  std::vector<std::string> refusals;

  // ---- admission ----

  bool Admit(const k7test::OpeningRequest& req) {
    // Runs before the lock is taken, since Check locks the same mutex for the device lookup.
    std::string why = Check(req);
    if (why.empty()) return true;
    std::lock_guard l(mu);
    refusals.push_back(std::move(why));
    cv.notify_all();
    return false;
  }

  // Empty when the dial may pass, else why not.
  std::string Check(const k7test::OpeningRequest& req) {
    if (req.method != "GET") return "method " + req.method;
    // Without a '?' find returns npos and substr keeps the whole target; "/a?x=1" gives "/a".
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (path != websocket::kWebsocketPath) return "path " + path;
    auto info_raw = Base64Decode(req.Header(websocket::kUserInfoHeader));
    websocket::WebsocketClientInfo info;
    if (!info_raw.ok() || json::Decode(ToString(*info_raw), info)) return "unreadable client info";
    if (info.Role != "device") return "role " + info.Role;
    if (info.Company != opts.tenant) return "unknown tenant " + info.Company;
    std::string public_key;
    {
      // The key is copied out, so the costly signature check below runs without holding up the
      // other threads.
      std::lock_guard l(mu);
      auto it = devices.find(info.ID);
      if (it == devices.end()) return "unknown device " + info.ID;
      public_key = it->second.PublicKey;
    }
    auto signature = Base64Decode(req.Header(websocket::kSignatureHeader));
    if (!signature.ok() || signature->empty()) return "device " + info.ID + ": unreadable signature";
    // The text the device signed, rebuilt from the request as received (its
    // "X-K7-Sign-Headers", if any, decides which parts).
    auto request = util::signature::NewRequest(req.method, "wss://" + req.Header("Host") + req.target);
    if (!request.ok()) return "device " + info.ID + ": unreadable request";
    // The headers have to be on the request before the signed text is built from it, because the
    // text may draw on them.
    for (const auto& [k, v] : req.headers) request->AddHeader(k, v);
    auto text = util::signature::GetSignString(*request, util::signature::GetSignFieldValueDefault);
    if (!text.ok()) return "device " + info.ID + ": " + text.error().message();
    if (!VerifyRsaSha256(public_key, *text, *signature)) return "device " + info.ID + ": bad signature";
    return {};
  }

  // ---- sessions ----

  void AcceptLoop() {
    while (!stop.IsRaised()) {
      auto conn = server->Accept(kPoll);
      // Nothing arrived within the poll interval; go round to look at the stop signal.
      if (!conn) continue;
      // Admission hands back nothing but a yes or no, so the client info is decoded a second time
      // to learn which device this connection belongs to.
      auto info_raw = Base64Decode(conn->request().Header(websocket::kUserInfoHeader));
      websocket::WebsocketClientInfo info;
      if (info_raw.ok()) (void)json::Decode(ToString(*info_raw), info);
      auto s = std::make_shared<Session>();
      s->uuid = info.ID;
      s->conn = conn;
      // Held until the thread is stored in the session. Serve needs the same lock to mark the
      // session ended, so nobody can see `ended` before `thread` is assigned, however short the
      // session was.
      std::lock_guard l(mu);
      // Finished sessions are joined and dropped whenever a new one arrives. Joining under the
      // lock cannot deadlock: the flag is set under this mutex, so a thread whose flag is visible
      // here has no further need of it.
      std::erase_if(sessions, [](const std::shared_ptr<Session>& old) {
        if (!old->ended) return false;
        old->thread.join();
        return true;
      });
      sessions.push_back(s);
      // The lambda holds its own reference, which keeps the session alive for as long as its
      // thread runs.
      s->thread = std::thread([this, s] { Serve(*s); });
      cv.notify_all();
    }
  }

  void Serve(Session& s) {
    ++admitted;
    // Fixed for the life of this connection. The switch sends the one-time opening of a mode; the
    // loop after it does the reading, recording and answering for all modes.
    const Hostility h = hostility.load();
    switch (h) {
      case Hostility::kCutMidFrame:
        // A megabyte announced, a tenth of it sent, then the connection is gone.
        (void)s.conn->SendRaw(FrameHeader(1u << 20) + std::string(100u << 10, ' '));
        s.conn->Drop();
        break;
      case Hostility::kHugeMessages:
        (void)s.conn->SendEnvelope(protocol::kChannelNotifyDevice,
                                   json::Encode(protocol::NotifyDeviceMessage{std::string(kHugeMessageBytes, 'a')}));
        (void)s.conn->SendEnvelope("bulkChannel", "\"" + std::string(kHugeMessageBytes, 'b') + "\"");
        break;
      case Hostility::kGiantMessage:
        // More than any limit a device keeps: it must drop the message, not the device.
        (void)s.conn->SendEnvelope(protocol::kChannelNotifyDevice,
                                   json::Encode(protocol::NotifyDeviceMessage{std::string(kGiantMessageBytes, 'g')}));
        break;
      case Hostility::kDeepNesting:
        (void)s.conn->SendEnvelope(protocol::kChannelUser, Nested(kDeepLevels));
        (void)s.conn->SendEnvelope(protocol::kChannelNotifyDevice, "{\"action\":" + Nested(kDeepLevels) + "}");
        // Not even an envelope: the agent ends this conversation and dials again.
        (void)s.conn->SendText(Nested(kDeepLevels));
        break;
      default:
        break;
    }
    const std::string junk = json::Encode(protocol::NotifyDeviceMessage{"junk"});
    while (!stop.IsRaised()) {
      if (h == Hostility::kFlood) {
        // Junk between the answers, as fast as the agent takes it.
        for (int i = 0; i < 50; ++i) {
          // A failed send ends this batch only; whether the connection is really gone is decided
          // by the receive below.
          if (!s.conn->SendEnvelope(i % 2 ? "junkChannel" : protocol::kChannelNotifyDevice, junk)) break;
        }
      }
      // Under flood the wait shrinks to 1 ms, so that the next batch of 50 follows almost at once
      // while the agent's messages are still picked up.
      auto m = s.conn->Receive(h == Hostility::kFlood ? std::chrono::milliseconds(1) : kPoll);
      if (!m) {
        // No message but the connection is still open: just a quiet interval.
        if (!s.conn->WaitClosed(0ms)) continue;
        // A message queued between the wait above and the close is still the device's.
        m = s.conn->Receive(0ms);
        if (!m) break;
      }
      if (!m->text) continue;  // the agent sends text messages only
      auto env = websocket::ParseEnvelope(m->data);
      if (!env.ok()) continue;
      // Recorded before the answer goes out and in the silent modes too, so a caller can still
      // check what the device asked.
      Record(s.uuid, env->channel, std::string(env->data));
      // Silence towards "user" queries starts at once, on the connections already made.
      const bool silentUsers = hostility.load() == Hostility::kSilentUsers && env->channel == protocol::kChannelUser;
      if (h != Hostility::kSilent && !silentUsers) Answer(s, env->channel, env->data, h);
    }
    // Under the lock, so that whoever sees the session ended can join its thread.
    std::lock_guard l(mu);
    s.ended = true;
    cv.notify_all();
  }

  void Record(const std::string& uuid, std::string channel, std::string data) {
    std::lock_guard l(mu);
    // The new message is added first and the oldest are dropped after: with a limit of 2, a third
    // message pushes out the first.
    received.push_back({uuid, std::move(channel), std::move(data)});
    while (received.size() > opts.max_received) received.pop_front();
    cv.notify_all();
  }

  // Answers on the channel the message came in on. Messages on channels not listed here get no
  // reply; they are recorded and nothing more.
  void Answer(Session& s, std::string_view channel, std::string_view data, Hostility h) {
    if (channel == protocol::kChannelDeviceMetaKey) {
      std::string key;
      {
        // Looked up for every request, so a device registered again gets its new key on the
        // connection it already has.
        std::lock_guard l(mu);
        if (auto it = devices.find(s.uuid); it != devices.end()) key = it->second.MetaKey;
      }
      // Without a registered master key the directory has nothing to answer.
      if (!key.empty()) s.conn->SendEnvelope(channel, json::Encode(protocol::DeviceMetaKeyMessage{key}));
    } else if (channel == protocol::kChannelDeviceStatus) {
      s.conn->SendEnvelope(channel, json::Encode(protocol::DeviceStatusMessage{StatusOf(s.uuid)}));
    } else if (channel == protocol::kChannelUser) {
      protocol::GetUsers q;
      // A query that cannot be decoded is left without an answer; the session goes on.
      if (json::Decode(data, q)) return;
      protocol::UserInfos a = AnswerUsers(q);
      if (h == Hostility::kAllUsers) {
        // The whole tenant, once each, whatever was asked.
        a.Users.clear();
        std::lock_guard l(mu);
        for (const auto& u : users) {
          if (!u.forbidden) a.Users.push_back(u.rec);
        }
      }
      std::string answer = json::Encode(a);
      if (h == Hostility::kHugeUserAnswer) {
        // Records nobody asked for, as small as a record gets, so that the message is
        // a few megabytes and passes any limit on the size of a message alone.
        std::string extra;
        // The longest record, i = 99999, takes 36 bytes with its comma, so 40 for each avoids
        // growing the string on the way.
        extra.reserve(kHugeUserCount * 40);
        for (size_t i = 0; i < kHugeUserCount; ++i) {
          extra += fmt::format(R"({{"id":"b{0}","username":"b{0}"}},)", i);
        }
        // An empty list is written as null.
        if (const size_t none = answer.find(R"("users":null)"); none != std::string::npos) {
          // Here the extra records are the whole list, so the comma after the last one has to go.
          extra.pop_back();
          // 12 is the length of "users":null with its quotes, so exactly the key and its value are
          // replaced.
          answer.replace(none, 12, R"("users":[)" + extra + "]");
        } else if (const size_t users = answer.find(R"("users":[)"); users != std::string::npos) {
          // 9 is the length of "users":[ with its quotes, which puts the insertion point right
          // behind the bracket.
          answer.insert(users + 9, extra);  // before the asked records, comma and all
        }
      }
      s.conn->SendEnvelope(channel, answer);
    }
  }

  std::string StatusOf(const std::string& uuid) {
    std::lock_guard l(mu);
    auto it = devices.find(uuid);
    // A device that is not registered and one without a status both report the default.
    if (it == devices.end() || it->second.Status.empty()) return std::string(kDefaultDeviceStatus);
    return it->second.Status;
  }

  // The users by id and by folded name (the last of equal ones), rebuilt after a
  // change: a directory of many users answers each query without a scan.
  std::unordered_map<std::string, size_t> by_id, by_name;
  bool indexed = false;
  // The caller holds the mutex. The maps store positions in `users`, so code that appends users or
  // changes a name or id must clear `indexed` under the same lock, or lookups would miss the
  // change.
  void Index() {
    if (indexed) return;
    by_id.clear();
    by_name.clear();
    for (size_t i = 0; i < users.size(); ++i) {
      by_id[users[i].rec.UserID] = i;
      by_name[platform::accounts::FoldCase(users[i].rec.Username)] = i;
    }
    indexed = true;
  }

  // Every asked entry lands in exactly one of the three lists, in the order asked, and one asked
  // twice is answered twice. With an unknown id type nothing is looked up and all entries come
  // back as not found.
  protocol::UserInfos AnswerUsers(const protocol::GetUsers& q) {
    protocol::UserInfos a;
    a.IDType = q.IDType;
    std::lock_guard l(mu);
    Index();
    for (const auto& asked : q.Users) {
      // Points into `users`, which is valid because the lock is held until the record has been
      // copied into the answer.
      const SimUser* found = nullptr;
      if (q.IDType == protocol::kIDTypeID) {
        if (auto it = by_id.find(asked.ID); it != by_id.end()) found = &users[it->second];
      } else if (q.IDType == protocol::kIDTypeUsername) {
        if (auto it = by_name.find(platform::accounts::FoldCase(asked.ID)); it != by_name.end()) {
          found = &users[it->second];
        }
      }
      if (!found) {
        // Echoes the asker's own spelling, for names as well as for ids, so that it can match the
        // reply to its question.
        a.NotFound.push_back(asked.ID);
      } else if (found->forbidden) {
        a.Forbidden.push_back(asked.ID);
      } else {
        a.Users.push_back(found->rec);
      }
    }
    return a;
  }

  // Sessions of a device ("*": all) that are still up; the newest first.
  std::vector<std::shared_ptr<Session>> Live(std::string_view uuid) {
    // A snapshot: callers send or close without the lock, and a session may end in the meantime,
    // in which case the send fails.
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard l(mu);
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (!(*it)->ended && (uuid == "*" || (*it)->uuid == uuid)) out.push_back(*it);
    }
    return out;
  }

  // With "*" it is no error that nobody is connected, and one successful send is enough. A named
  // device has to be connected, and only its newest connection gets the message.
  Error Push(std::string_view uuid, std::string_view channel, const std::string& data) {
    auto live = Live(uuid);
    if (live.empty()) return uuid == "*" ? Error() : Errorf("device {} is not connected", uuid);
    bool any = false;
    for (const auto& s : live) {
      if (s->conn->SendEnvelope(channel, data)) any = true;
      if (uuid != "*") break;  // one device: its newest connection
    }
    return any ? Error() : Errorf("sending on \"{}\" failed", channel);
  }

  // ---- users ----

  SimUser* Find(std::string_view username) {
    // The caller holds the mutex. The returned pointer goes stale once the lock is released or
    // `users` grows.
    Index();
    auto it = by_name.find(platform::accounts::FoldCase(username));
    return it == by_name.end() ? nullptr : &users[it->second];
  }

  // Runs `change` on the user under the lock, raises its version and tells every
  // connected device.
  template <class Change>
  Error ChangeUser(std::string_view username, std::string_view event, Change change, bool push = true) {
    protocol::UserChangeMessage msg;
    {
      std::lock_guard l(mu);
      SimUser* u = Find(username);
      if (!u) return Errorf("no user {}", username);
      // `change` must make its checks before it writes: after an error the version stays, nothing
      // is pushed and nothing is rolled back.
      if (auto err = change(*u)) return err;
      indexed = false;  // the change may be a new name
      ++u->rec.Version;
      // Built under the lock so that it matches the version just raised; after a rename it carries
      // the new name.
      msg = {u->rec.UserID, u->rec.Username, std::string(event), "", u->rec.Version};
    }
    // The version has gone up all the same, so a device sees the change when it next asks for the
    // user.
    if (!push) return {};
    // Outside the locked block, because Push takes the mutex again. An error from here concerns
    // the sending; the change itself stands.
    return Push("*", protocol::kChannelUserChangedEvent, json::Encode(msg));
  }
};

Result<std::unique_ptr<DirectorySim>> DirectorySim::Start(Options options) {
  if (options.tenant.empty()) return Error::New("the simulator needs a tenant");
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  if (impl->opts.authority) {
    impl->ca = k7test::TestCa::FromPem(*impl->opts.authority);
    if (!impl->ca) return Error::New("the certificate authority's certificate or key is unreadable");
  } else {
    impl->ca.emplace();
  }
  // Kept as PEM for Authority(), also when the authority was created here.
  impl->authority = {impl->ca->cert_pem(), impl->ca->key_pem()};
  k7test::WsServer::Options so;
  so.cert_hosts = impl->opts.cert_hosts;
  so.bind_address = impl->opts.bind_address;
  so.port = impl->opts.port;
  // The server's I/O thread runs the check; the simulator outlives its server.
  so.admit = [raw = impl.get()](const k7test::OpeningRequest& r) { return raw->Admit(r); };
  // The server reports a failed start by throwing. The acceptor does not run yet, so returning
  // here just frees the Impl.
  try {
    impl->server = std::make_unique<k7test::WsServer>(*impl->ca, so);
  } catch (const std::exception& e) {
    return Errorf("cannot listen on {}:{}: {}", impl->opts.bind_address, impl->opts.port, e.what());
  }
  // Started last, since the loop uses the server at once. A raw pointer is enough because the
  // destructor joins this thread before it lets go of the Impl.
  impl->acceptor = std::thread([raw = impl.get()] { raw->AcceptLoop(); });
  return std::unique_ptr<DirectorySim>(new DirectorySim(impl));
}

DirectorySim::~DirectorySim() {
  impl_->stop.Raise();
  // Joined first because it is the one thread that adds sessions; after this the list can only
  // shrink.
  impl_->acceptor.join();
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard l(impl_->mu);
    // Taken out under the lock but joined without it: each session thread needs the mutex for its
    // last step, and joining while holding it would deadlock.
    sessions.swap(impl_->sessions);
  }
  for (auto& s : sessions) s->thread.join();
  // Reset while the Impl still exists, since the server's admission callback refers to it.
  impl_->server.reset();
}

uint16_t DirectorySim::port() const { return impl_->server->port(); }
std::string DirectorySim::Address(std::string_view host) const { return impl_->server->Address(host); }
const k7test::CertAndKey& DirectorySim::Authority() const { return impl_->authority; }
const std::string& DirectorySim::tenant() const { return impl_->opts.tenant; }

Error DirectorySim::Load(const StateFile& state) {
  // A state without a tenant fits every simulator.
  if (!state.Tenant.empty() && state.Tenant != impl_->opts.tenant) {
    return Errorf("the state is for tenant {}, the simulator serves {}", state.Tenant, impl_->opts.tenant);
  }
  for (const auto& u : state.Users) {
    // Stops at the first entry that fails; those added before it stay.
    if (auto err = AddUser(u)) return err;
  }
  for (const auto& d : state.Devices) {
    if (auto err = RegisterDevice(d)) return err;
  }
  return {};
}

namespace {

// A directory user from its seed, with the defaults for what the seed leaves out; the
// password record is the caller's.
Result<SimUser> SimUserOf(const UserSeed& seed) {
  SimUser u;
  // A seed for "alice" without an id gets "id-alice", the same on every load.
  u.rec.UserID = seed.ID.empty() ? "id-" + seed.Username : seed.ID;
  u.rec.Username = seed.Username;
  u.rec.DisplayName = seed.DisplayName.empty() ? seed.Username : seed.DisplayName;
  u.rec.UserStatus = seed.UserStatus.empty() ? "Active" : seed.UserStatus;
  u.rec.Privilege = seed.Privilege.empty() ? "general" : seed.Privilege;
  // Tested after the default was filled in, so an empty privilege passes as "general".
  if (!IsPrivilege(u.rec.Privilege)) return Errorf("user {}: unknown privilege {}", seed.Username, u.rec.Privilege);
  u.rec.UID = seed.UID;
  u.rec.GID = seed.GID;
  u.rec.TOTPKey = seed.TOTPKey;
  // Versions start at 1; 0 in a seed means that none was given.
  u.rec.Version = seed.Version == 0 ? 1 : seed.Version;
  u.forbidden = seed.Forbidden;
  return u;
}

}  // namespace

Error DirectorySim::AddUser(const UserSeed& seed) {
  if (seed.Username.empty()) return Error::New("a user needs a username");
  auto made = SimUserOf(seed);
  if (!made.ok()) return made.error();
  SimUser u = std::move(*made);
  // Has to be called with the mutex held. Both the id and the name must be free.
  auto taken = [&] {
    for (const auto& other : impl_->users) {
      if (other.rec.UserID == u.rec.UserID || user::SameUsername(other.rec.Username, u.rec.Username)) {
        return Errorf("user {} or id {} exists already", u.rec.Username, u.rec.UserID);
      }
    }
    return Error();
  };
  {
    std::lock_guard l(impl_->mu);  // checked again below: the verifier takes a while
    if (auto err = taken()) return err;
  }
  if (!seed.Password.empty()) {
    // Checked while the number is still signed, before the cast below would turn a negative count
    // into a huge one. 0 selects the simulator's own setting.
    if (seed.Iterations < 0 || seed.Iterations > signin::kMaxIterations) {
      return Errorf("user {}: iterations out of range", seed.Username);
    }
    auto salt = signin::NewSaltHex();
    if (!salt.ok()) return salt.error();
    const uint32_t n = seed.Iterations == 0 ? impl_->opts.iterations : static_cast<uint32_t>(seed.Iterations);
    auto rec = signin::MakePasswordRecord(seed.Password, *salt, signin::kHashTypePbkdf2, signin::HashMeta(n));
    if (!rec.ok()) return Wrapf(rec.error(), "user {}: {}", seed.Username, rec.error().message());
    u.rec.SrpSalt = rec->SaltHex;
    u.rec.SrpVerifier = rec->VerifierHex;
    u.rec.HashType = rec->HashType;
    // A password takes precedence: a salt and verifier in the same seed are then not looked at.
    u.rec.HashMeta = rec->HashMeta;
  } else if (!seed.SrpSalt.empty() && !seed.SrpVerifier.empty()) {
    // Stored as given, without any derivation, so the hash type and parameters in the seed must be
    // those the verifier was made with.
    u.rec.SrpSalt = seed.SrpSalt;
    u.rec.SrpVerifier = seed.SrpVerifier;
    u.rec.HashType = seed.HashType.empty() ? std::string(signin::kHashTypePbkdf2) : seed.HashType;
    u.rec.HashMeta = seed.HashMeta;
  } else {
    return Errorf("user {}: needs a password, or a salt and a verifier", seed.Username);
  }
  std::lock_guard l(impl_->mu);
  // The deciding check: it shares one lock with the insertion, so of two threads adding the same
  // name only one succeeds.
  if (auto err = taken()) return err;
  impl_->users.push_back(std::move(u));
  impl_->indexed = false;
  return {};
}

// Adds all seeds or none: everything is built and checked before the first user is appended. Seeds
// must bring a finished salt and verifier; a password is not turned into one here.
Error DirectorySim::AddUsers(const std::vector<UserSeed>& seeds) {
  std::vector<SimUser> fresh;
  fresh.reserve(seeds.size());
  for (const auto& seed : seeds) {
    if (seed.Username.empty() || seed.SrpSalt.empty() || seed.SrpVerifier.empty()) {
      return Errorf("user {}: needs a name, a salt and a verifier", seed.Username);
    }
    auto u = SimUserOf(seed);
    if (!u.ok()) return u.error();
    u->rec.SrpSalt = seed.SrpSalt;
    u->rec.SrpVerifier = seed.SrpVerifier;
    u->rec.HashType = seed.HashType.empty() ? std::string(signin::kHashTypePbkdf2) : seed.HashType;
    u->rec.HashMeta = seed.HashMeta;
    fresh.push_back(std::move(*u));
  }
  std::lock_guard l(impl_->mu);
  // Names and ids in use, folded once, so a large batch is checked in one pass.
  std::set<std::string> ids, names;
  for (const auto& u : impl_->users) {
    ids.insert(u.rec.UserID);
    names.insert(platform::accounts::FoldCase(u.rec.Username));
  }
  for (const auto& u : fresh) {
    // The sets grow as the batch is walked, so this catches clashes inside the batch as well as
    // with existing users: two seeds whose names fold to the same text fail at the second.
    if (!ids.insert(u.rec.UserID).second || !names.insert(platform::accounts::FoldCase(u.rec.Username)).second) {
      return Errorf("user {} or id {} exists already", u.rec.Username, u.rec.UserID);
    }
  }
  for (auto& u : fresh) impl_->users.push_back(std::move(u));
  impl_->indexed = false;
  return {};
}

// Calls `change` on every user with the mutex held, so it must not call back into the simulator.
// Returning true raises that user's version; nothing is pushed to the devices.
Error DirectorySim::ReviseUsers(const std::function<bool(user::UserCtx&)>& change) {
  std::lock_guard l(impl_->mu);
  for (auto& u : impl_->users) {
    if (change(u.rec)) ++u.rec.Version;
  }
  // Cleared whatever the callbacks returned, since they had write access to names and ids.
  impl_->indexed = false;
  return {};
}

std::vector<UserSummary> DirectorySim::Users() const {
  std::vector<UserSummary> out;
  std::lock_guard l(impl_->mu);
  for (const auto& u : impl_->users) {
    // Leaves out the salt, the verifier and the TOTP key; User() returns the full record.
    out.push_back({u.rec.UserID, u.rec.Username, u.rec.DisplayName, u.rec.UserStatus, u.rec.Privilege, u.rec.Version,
                   u.forbidden});
  }
  return out;
}

Result<user::UserCtx> DirectorySim::User(std::string_view username) const {
  std::lock_guard l(impl_->mu);
  SimUser* u = impl_->Find(username);
  if (!u) return Errorf("no user {}", username);
  // Returns a copy made under the lock, which later changes do not touch.
  return u->rec;
}

// Works in three steps: read the hash parameters under the lock, derive the new record without it,
// then store it through ChangeUser. That looks the name up again, so a user renamed in between
// gives an error.
Error DirectorySim::SetPassword(std::string_view username, std::string_view password) {
  if (password.empty()) return Error::New("empty password");
  auto salt = signin::NewSaltHex();
  if (!salt.ok()) return salt.error();
  std::string hashMeta;
  {
    std::lock_guard l(impl_->mu);
    SimUser* u = impl_->Find(username);
    if (!u) return Errorf("no user {}", username);
    // Same scheme and cost as before when the user has the sign-in client's scheme.
    hashMeta = u->rec.HashType == signin::kHashTypePbkdf2 ? u->rec.HashMeta : signin::HashMeta(impl_->opts.iterations);
  }
  auto rec = signin::MakePasswordRecord(password, *salt, signin::kHashTypePbkdf2, hashMeta);
  if (!rec.ok()) return rec.error();
  // Salt, verifier, type and parameters change under one hold of the lock, so a query never gets
  // the new salt with the old verifier.
  return impl_->ChangeUser(username, "password", [&](SimUser& u) {
    u.rec.SrpSalt = rec->SaltHex;
    u.rec.SrpVerifier = rec->VerifierHex;
    u.rec.HashType = rec->HashType;
    u.rec.HashMeta = rec->HashMeta;
    return Error();
  });
}

Error DirectorySim::Rename(std::string_view username, std::string_view newName) {
  if (newName.empty()) return Error::New("empty user name");
  return impl_->ChangeUser(username, "rename", [&](SimUser& u) {
    // ChangeUser already holds the mutex, so the list is read directly. The user itself is
    // skipped, which allows a new spelling that counts as the same name.
    for (const auto& other : impl_->users) {
      if (&other != &u && user::SameUsername(other.rec.Username, newName)) return Errorf("user {} exists", newName);
    }
    // The id stays, so lookups by id still find the user.
    u.rec.Username = std::string(newName);
    return Error();
  });
}

Error DirectorySim::SetEnabled(std::string_view username, bool enabled) {
  return impl_->ChangeUser(username, "status", [&](SimUser& u) {
    // Replaces whatever status the seed had set; it is not restored when the user is enabled
    // again.
    u.rec.UserStatus = enabled ? "Active" : "Disabled";
    return Error();
  });
}

Error DirectorySim::SetPrivilege(std::string_view username, std::string_view privilege) {
  if (!IsPrivilege(privilege)) return Errorf("unknown privilege {}", privilege);
  return impl_->ChangeUser(username, "privilege", [&](SimUser& u) {
    u.rec.Privilege = std::string(privilege);
    return Error();
  });
}

// Besides the flag it raises the user's version, with or without `push`. Withholding the push lets
// a device find out from the answer to its next query.
Error DirectorySim::SetForbidden(std::string_view username, bool forbidden, bool push) {
  return impl_->ChangeUser(
      username, forbidden ? "forbidden" : "allowed",
      [&](SimUser& u) {
        u.forbidden = forbidden;
        return Error();
      },
      push);
}

// Stores nothing, as the simulator keeps no groups; it only sends the event, and succeeds when no
// device is connected.
Error DirectorySim::GroupChanged(std::string_view event) {
  return impl_->Push("*", protocol::kChannelGroupChangedEvent,
                     json::Encode(protocol::GroupChangeMessage{std::string(event), "", 0}));
}

Error DirectorySim::RegisterDevice(const DeviceRegistration& device) {
  if (device.Uuid.empty()) return Error::New("a device needs its identifier");
  // Refused here, where the caller gets a clear message, and not later as a failed signature on
  // each dial.
  if (!IsPublicKey(device.PublicKey)) return Errorf("device {}: no RSA public key in PEM", device.Uuid);
  if (!device.MetaKey.empty() && !Base64Decode(device.MetaKey).ok()) {
    return Errorf("device {}: the master key is not base64", device.Uuid);
  }
  std::lock_guard l(impl_->mu);
  // Replaces an earlier registration whole, status and keys included. Sessions already open stay
  // up; the new public key counts from the next dial.
  impl_->devices[device.Uuid] = device;
  return {};
}

std::vector<DeviceSummary> DirectorySim::Devices() const {
  std::vector<DeviceSummary> out;
  std::lock_guard l(impl_->mu);
  for (const auto& [uuid, d] : impl_->devices) {
    // Connected means that at least one session of the device has not ended; after a redial an old
    // and a new one may overlap for a while.
    bool connected = std::any_of(impl_->sessions.begin(), impl_->sessions.end(),
                                 [&, &uuid = uuid](const auto& s) { return !s->ended && s->uuid == uuid; });
    out.push_back({uuid, d.Status.empty() ? std::string(kDefaultDeviceStatus) : d.Status, connected});
  }
  return out;
}

// Takes one exact device id; "*" has no special meaning here. The status is stored and also
// answers the device's later queries.
Error DirectorySim::SetDeviceStatus(std::string_view uuid, std::string_view status, bool push) {
  if (status.empty()) return Error::New("empty status");
  {
    std::lock_guard l(impl_->mu);
    auto it = impl_->devices.find(uuid);
    if (it == impl_->devices.end()) return Errorf("no device {}", uuid);
    it->second.Status = std::string(status);
  }
  if (!push) return {};
  // Runs after the lock is released, since Push takes it again. For a device that is not connected
  // this returns an error, while the new status stays stored.
  return impl_->Push(uuid, protocol::kChannelDeviceStatus,
                     json::Encode(protocol::DeviceStatusMessage{std::string(status)}));
}

Error DirectorySim::Notify(std::string_view uuid, std::string_view action) {
  return impl_->Push(uuid, protocol::kChannelNotifyDevice,
                     json::Encode(protocol::NotifyDeviceMessage{std::string(action)}));
}

Error DirectorySim::SendError(std::string_view uuid, int64_t code, std::string_view message) {
  // Whole seconds since the Unix epoch.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return impl_->Push(uuid, protocol::kChannelError,
                     json::Encode(protocol::ErrorMessage{code, std::string(message), now}));
}

Error DirectorySim::SendUpgrade(std::string_view uuid, const protocol::DeviceUpgrade& order) {
  return impl_->Push(uuid, protocol::kChannelDeviceUpgrade, json::Encode(order));
}

Error DirectorySim::Disconnect(std::string_view uuid) {
  auto live = impl_->Live(uuid);
  if (live.empty() && uuid != "*") return Errorf("device {} is not connected", uuid);
  // Closes every live connection of the device, not just the newest as Push uses. The sessions end
  // on their own threads, so the device may still count as connected right after this returns.
  for (const auto& s : live) s->conn->Close();
  return {};
}

void DirectorySim::SetHostility(Hostility h) { impl_->hostility = h; }

// May lag behind WaitConnected for a moment: a session is listed before its thread raises this
// count.
size_t DirectorySim::Admitted() const { return impl_->admitted.load(); }

std::vector<Received> DirectorySim::ReceivedMessages(std::string_view channel) const {
  std::vector<Received> out;
  std::lock_guard l(impl_->mu);
  for (const auto& r : impl_->received) {
    // An empty channel name selects all messages; the result runs from the oldest to the newest
    // still kept.
    if (channel.empty() || r.Channel == channel) out.push_back(r);
  }
  return out;
}

bool DirectorySim::WaitReceived(std::string_view channel, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  // Counts messages that came in before the call too, but only those still in the history, so a
  // `count` above max_received cannot be reached. Returns false at the timeout.
  return impl_->cv.wait_for(l, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->received.begin(), impl_->received.end(),
                                              [&](const Received& r) { return r.Channel == channel; })) >= count;
  });
}

bool DirectorySim::WaitConnected(std::string_view uuid, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] {
    // Compares the id literally, so "*" matches no device unless one is called that. A device
    // already connected returns true at once.
    return std::any_of(impl_->sessions.begin(), impl_->sessions.end(),
                       [&](const auto& s) { return !s->ended && s->uuid == uuid; });
  });
}

std::vector<std::string> DirectorySim::Refusals() const {
  std::lock_guard l(impl_->mu);
  return impl_->refusals;
}

}  // namespace k7::dirsim
