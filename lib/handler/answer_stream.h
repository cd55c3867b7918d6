// A "user" answer read as a stream: its records are decoded one at a time and handed on,
// so that an answer of a hundred thousand users never exists twice in memory (its text
// is the one copy). The reading follows the record decoder's rules exactly: keys in any
// letter case, a repeated key's last value, null clearing a list, unknown keys ignored,
// a value of the wrong type failing the whole answer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/messages.h"
#include "lib/utils/error.h"

namespace k7::handler {

// What one reading of an answer found, besides its records.
struct AnswerOutline {
  std::string idType;
  std::vector<std::string> notFound;
  std::vector<std::string> forbidden;
  size_t users = 0;  // records in the "users" list that counts
  // Which "users" occurrence counts (a text may name the key more than once; -1: none).
  int usersOccurrence = -1;
  // ReadAnswer handed on the records of the first "users" occurrence, and there were
  // others: what it handed on is to be dropped and read again with ReadAnswerUsers.
  bool handedOnOther = false;
};

// Reads the whole answer, checking it as the decoder would, and hands each record of the
// first "users" list to `onUser` (with its position) as it goes: a caller acts on them
// only once the reading returned without error.
Error ReadAnswer(std::string_view data, AnswerOutline& outline,
                 const std::function<void(size_t, protocol::UserInfo&&)>& onUser = {});

// Reads the records of the "users" list of a text ReadAnswer found sound, in pieces
// of at most `piece` records: `onPiece` gets each piece and the position of its first.
Error ReadAnswerUsers(std::string_view data, const AnswerOutline& outline, size_t piece,
                      const std::function<void(size_t, std::vector<protocol::UserInfo>&&)>& onPiece);

}  // namespace k7::handler
