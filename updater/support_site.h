#pragma once

#include <string>

namespace kv318::updater {

// The web address shown to the user for updates and support: the value the build was configured
// with (KV318_SUPPORT_SITE).
std::string SupportSiteAddress();

}  // namespace kv318::updater
