// The package reader on arbitrary bytes, trusting the test key: whatever the lengths say, it reads
// nothing outside the bytes given, and a package it passes is exactly header, payload and
// signature, with a payload that fits the application area and matches its digest.
#include <sodium.h>

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "updater/firmware_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv318::updater;
  // The test vectors' public key (tests/data/package/test-key.pub), so that the corpus's good
  // packages pass and their spoiled neighbours are judged past the signature.
  static const std::vector<PublicKey> trusted = [] {
    std::string error;
    std::optional<PublicKey> key = ReadPublicKey(KV318_TEST_KEY, error);
    return key ? std::vector<PublicKey>{*key} : std::vector<PublicKey>{};
  }();
  KV318_FUZZ_CHECK(!trusted.empty());
  const PackageCheck check = CheckPackage(std::span(data, size), trusted, 57344);
  if (check.ok()) {
    const PackageHeader& header = *check.header;
    KV318_FUZZ_CHECK(size == std::size_t(header.header_length) + header.payload_length + 64);
    KV318_FUZZ_CHECK(check.payload.size() == header.payload_length);
    KV318_FUZZ_CHECK(!check.payload.empty() && check.payload.size() <= 57344);
    Sha256 digest{};
    crypto_hash_sha256(digest.data(), check.payload.data(), check.payload.size());
    KV318_FUZZ_CHECK(digest == header.payload_sha256);
  } else {
    KV318_FUZZ_CHECK(check.payload.empty());
    KV318_FUZZ_CHECK(!check.reason.empty());
  }
  return 0;
}
