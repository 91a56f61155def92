/*
 * Turns the address macro into a string; compilation stops without it.
 */
#include "updater/support_site.h"

#ifndef KV318_SUPPORT_SITE
#error "KV318_SUPPORT_SITE must be defined by the build"
#endif

namespace kv318::updater {

std::string SupportSiteAddress() { return KV318_SUPPORT_SITE; }

}  // namespace kv318::updater
