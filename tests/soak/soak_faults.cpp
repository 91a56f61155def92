/*
 * Maps a fault kind to its setting on the virtual board and to the words the soak prints. Arm sets
 * the one field of the chosen kind and leaves the others as they are, so SoakUpdates resets the
 * whole structure before each update.
 */
#include "tests/soak/soak_faults.h"

namespace kv318::soak {

const char* Name(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kOneLostReply:
      return "one lost reply";
    case Fault::kOneWrongEcho:
      return "one wrong echo";
    case Fault::kNoReply:
      return "no reply";
    case Fault::kWrongEcho:
      return "wrong echo";
    case Fault::kWrongValue:
      return "wrong value";
    case Fault::kFailedSend:
      return "failed send";
    case Fault::kUnplugged:
      return "unplugged";
    case Fault::kFailingPage:
      return "failing page";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "?";
}

void Arm(sim::Faults& faults, Fault fault, int detail) {
  switch (fault) {
    case Fault::kNone:
      break;
    case Fault::kOneLostReply:
      faults.silent = 1;
      break;
    case Fault::kOneWrongEcho:
      faults.wrong_echo = 1;
      break;
    case Fault::kNoReply:
      faults.silent = 3;
      break;
    case Fault::kWrongEcho:
      faults.wrong_echo = 3;
      break;
    case Fault::kWrongValue:
      faults.wrong_value = 3;
      break;
    case Fault::kFailedSend:
      faults.fail_sends = 3;
      break;
    case Fault::kUnplugged:
      // SoakBarChanges passes 0 to 9 here, SoakUpdates 0.
      faults.unplug_after = detail;
      break;
    case Fault::kFailingPage:
      faults.write_fails = {detail};
      break;
  }
}

}  // namespace kv318::soak
