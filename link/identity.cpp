#include "link/identity.h"

namespace kv318 {

Identity DecodeIdentity(const Report& reply) {
  Identity identity;
  identity.group = reply[2];
  identity.version = static_cast<std::uint16_t>(reply[3] | (reply[4] << 8));
  // Unsigned all through: a first byte of 0x80 and above stays positive.
  identity.unique = (std::uint32_t{reply[5]} << 24) | (std::uint32_t{reply[6]} << 16) |
                    (std::uint32_t{reply[7]} << 8) | std::uint32_t{reply[8]};
  return identity;
}

}  // namespace kv318
