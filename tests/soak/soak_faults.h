#pragma once

#include "sim/virtual_kv318.h"

namespace kv318::soak {

// The faults the soak arms on the board, for both of its parts; each part draws from those it
// exercises. "Likewise" means: as the line above, of the same reach.
enum class Fault {
  kNone,
  kOneLostReply,  // one request swallowed: the next try gets it through
  kOneWrongEcho,  // one reply with a wrong byte 1: likewise
  kNoReply,       // three requests swallowed: a whole command fails
  kWrongEcho,     // three replies with a wrong byte 1: likewise
  kWrongValue,    // three replies with a wrong byte 2: likewise
  kFailedSend,    // three set-features fail: likewise
  kUnplugged,     // the board leaves the bus
  kFailingPage,   // a page the board cannot write
};

// How the soak's lines name the fault ("one lost reply").
const char* Name(Fault fault);

// Arms `fault` on the board's faults, from its next transfer on. `detail` is what the fault takes
// beyond its kind: for kUnplugged the transfers the board still makes before it leaves, for
// kFailingPage the page; the others take none.
void Arm(sim::Faults& faults, Fault fault, int detail = 0);

}  // namespace kv318::soak
