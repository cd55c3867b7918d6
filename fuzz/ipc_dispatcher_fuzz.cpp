// The sign-in pipe's request dispatcher with the service's real action table, real
// stores and the real handshake, on one connection, before and after the handshake.
//
// Input: byte 0 chooses the state (bit 0: after the handshake, bit 1: the action table
// of a restricted device); the rest is the client's byte stream, messages separated by
// the pipe's delimiter. After the handshake every message is sealed under the session
// key first, except those that start with a NUL byte, which go out as they are (less
// the NUL).
//
// Checked: every answer is a JSON object with a boolean "success" (sealed under the
// session key after the handshake); a connection that has not signed in never signs in
// and never receives the random key.
#include <exception>
#include <filesystem>

#include "fuzz/fuzz_support.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/db/engine.h"
#include "lib/db/stores.h"
#include "lib/ipc/channel.h"
#include "lib/ipc/encrypted_channel.h"
#include "lib/ipc/handler/dispatcher.h"
#include "lib/service/ipc_thread.h"
#include "lib/utils/device_status.h"
#include "tools/signin_client/password.h"

using k7::Bytes;
using k7fuzz::Check;
namespace ipc = k7::ipc;
namespace json = k7::json;

namespace {

const Bytes kSessionKey(32, 0x3C);

// A provisioned device: key2 in "k2", the master key received, the random key stored
// under it, the random, activity and verifier stores open, with one directory user.
void provision() {
  const Bytes key2(32, 0x5C);
  k7fuzz::WriteFile(k7fuzz::DataPath("k2"), R"({"version":1,"b":")" + k7::Base64Encode(key2) + R"("})");
  Check(!k7::crypto::Init(), "key2 init");
  const Bytes master = *k7::crypto::RandomBytes(32);
  Check(!k7::crypto::DecryptMasterKey(k7::Base64Encode(*k7::crypto::Encrypt(master, key2))), "master key");
  Check(!k7::db::RandomDb().Init(), "random store");
  Check(!k7::db::ActivityDb().Init(), "activity store");

  Bytes randomKey = *k7::crypto::RandomBytes(32);
  {
    auto c = k7::db::Conn::Open(k7fuzz::DataPath("random.db"));
    Check(c.ok(), "open random store");
    auto st = c->Prepare("INSERT INTO random (userid, value, type, algo) VALUES (?,?,?,?)");
    Check(st.ok(), "prepare random key");
    Check(!st->Run("device", *k7::crypto::Encrypt(randomKey, master), 1, "aes-gcm"), "store random key");
  }
  std::filesystem::create_directories(k7fuzz::DataPath("data"));
  k7::crypto::Protector holder;
  Check(!holder.Set(randomKey), "key holder");
  Check(!k7::db::VerifierDb()->Init(holder), "verifier store");
  k7::utils::Flags().set(true, {k7::utils::VerifierDbReady});

  auto rec = k7::signin::MakePasswordRecord("correct horse", "5a17", k7::signin::kHashTypePbkdf2, k7::signin::HashMeta(2));
  Check(rec.ok(), "password record");
  k7::user::UserCtx alice;
  alice.UserID = "id-alice";
  alice.Username = "alice";
  alice.HashType = rec->HashType;
  alice.HashMeta = rec->HashMeta;
  alice.SrpVerifier = rec->VerifierHex;
  alice.SrpSalt = rec->SaltHex;
  alice.UserStatus = "Active";
  alice.Privilege = "general";
  alice.Version = 1;
  Check(!k7::db::RandomDb().InsertUser({k7::db::RandomDbUserCtx{alice.UserID, alice.Username, "", false,
                                                                 alice.HashType, alice.HashMeta, 0}}),
        "random store user");
  Check(!k7::db::VerifierDb()->Insert({alice}), "verifier store user");
}

struct Answer {
  bool success = false;
  bool carriesKey = false;
};

// One frame the dispatcher wrote: the answer, opened when sealed.
Answer inspect(const Bytes& frame, bool sealed) {
  const std::string_view delim = ipc::kDelimiter;
  Check(frame.size() >= delim.size() && k7::ToString(std::span(frame).last(delim.size())) == delim,
        "a write that is not one frame");
  Bytes body(frame.begin(), frame.end() - static_cast<ptrdiff_t>(delim.size()));
  if (sealed) {
    auto opened = k7::crypto::Decrypt(body, kSessionKey);
    Check(opened.ok(), "an answer after the handshake that is not sealed under the session key");
    body = std::move(*opened);
  }
  auto j = json::Parse(k7::ToString(body));
  Check(j.ok() && j->is_object() && j->contains("success") && (*j)["success"].is_boolean(),
        "an answer without a boolean success");
  Answer a;
  a.success = (*j)["success"].get<bool>();
  a.carriesKey = j->contains("data") && (*j)["data"].is_object() && (*j)["data"].contains("key");
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k7fuzz::DataFolder();
  k7fuzz::QuietLogs();
  provision();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool after = (data[0] & 1) != 0;
  const bool restricted = (data[0] & 2) != 0;
  const std::string_view rest = k7fuzz::AsText(data + 1, size - 1);

  // The waits of "set_connected" end at once: the stop signal is already raised.
  k7::StopSignal stop;
  stop.Raise();
  static const ipc::Router approved = k7::service::getIpcRouteMap(k7::utils::kStatusApproved, stop);
  static const ipc::Router blocked = k7::service::getIpcRouteMap(k7::utils::kStatusRestricted, stop);
  const ipc::Router& router = restricted ? blocked : approved;

  Bytes stream;
  if (!after) {
    stream = k7::ToBytes(rest);
  } else {
    size_t start = 0;
    for (bool first = true;; first = false) {
      const size_t end = rest.find(ipc::kDelimiter, start);
      std::string_view part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!first) stream.insert(stream.end(), ipc::kDelimiter.begin(), ipc::kDelimiter.end());
      if (!part.empty() && part.front() == '\0') {
        part.remove_prefix(1);
        stream.insert(stream.end(), part.begin(), part.end());
      } else {
        auto sealed = k7::crypto::Encrypt(part, kSessionKey);
        Check(sealed.ok(), "seal");
        stream.insert(stream.end(), sealed->begin(), sealed->end());
      }
      if (end == std::string_view::npos) break;
      start = end + ipc::kDelimiter.size();
    }
  }

  // What the server does with one connection.
  k7fuzz::MemoryConnection conn(stream, 0);
  bool authenticated = false;
  {
    ipc::StringIpc framing(conn, ipc::kDelimiter);
    ipc::ChannelPipe channel(framing);
    if (after) {
      // The state the handshake leaves: signed in, encryption switched on.
      channel.AddPipe(std::move(ipc::NewEncryptedChannel(kSessionKey)).value());
      authenticated = true;
    }
    try {
      for (;;) {
        auto msg = channel.Read();
        if (!msg.ok() || !msg->has_value()) break;
        ipc::handleRequest(router, **msg, authenticated, channel);
      }
    } catch (const std::exception&) {
      // The server ends the connection; the answers so far are still checked.
    }
  }

  Check(after || !authenticated, "signed in without a proof");
  for (const auto& w : conn.writes()) {
    const Answer a = inspect(w, after);
    Check(after || !(a.success && a.carriesKey), "the random key on a connection that has not signed in");
  }
  return 0;
}
