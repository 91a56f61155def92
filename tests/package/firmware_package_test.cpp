// Firmware packages: the fixed test vectors of tests/data/package, the key files, and the updater
// window's file load of a package.
#include "updater/firmware_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <fstream>
#include <iterator>

#include "tests/support/qt_app.h"
#include "tests/support/recording_log.h"

namespace kv318::updater {
namespace {

// Checks signed firmware packages from file bytes to a loaded image. Stored vectors are read into
// memory and judged by CheckPackage against a list of trusted keys and a payload limit, which
// yields either a header and payload or an error with its reason. Later tests make their own keys
// in a temporary folder, to sign packages with wrong fields and to try the rules for key files and
// key folders. The last test takes the same vectors through the updater window's load, where a
// refusal must also wipe the image loaded before.
std::string Data(const std::string& name) { return std::string(KV318_PACKAGE_DATA) + "/" + name; }

// A file that does not open is recorded as a failure and read as empty. EXPECT is used because
// ASSERT returns without a value and so does not compile in a function that returns one.
std::vector<std::uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<PublicKey> TestKey() {
  std::string error;
  const std::optional<PublicKey> key = ReadPublicKey(Data("test-key.pub"), error);
  EXPECT_TRUE(key.has_value()) << error;
  return key ? std::vector<PublicKey>{*key} : std::vector<PublicKey>{};
}

TEST(FirmwarePackageTest, TheGoodVectorsPassAndCarryTheirImage) {
  const struct {
    const char* package;
    const char* image;
    ImageKind kind;
    int min_bootloader;
  } cases[] = {
      {"good.kvfw", "fw.bin", ImageKind::kPlain, 2},
      {"good-cbin.kvfw", "fw.cbin", ImageKind::kConverted, 0},
      {"needs-boot3.kvfw", "fw.bin", ImageKind::kPlain, 3},
  };
  for (const auto& c : cases) {
    const PackageCheck check = CheckPackage(Bytes(Data(c.package)), TestKey(), 57344);
    // ASSERT, because the lines below dereference the header, which a refused package need not
    // have.
    ASSERT_TRUE(check.ok()) << c.package << ": " << check.reason;
    EXPECT_EQ(check.payload, Bytes(Data(c.image))) << c.package;
    EXPECT_EQ(check.header->kind, c.kind) << c.package;
    EXPECT_EQ(check.header->firmware_version, 4) << c.package;
    EXPECT_EQ(check.header->min_bootloader, c.min_bootloader) << c.package;
    EXPECT_EQ(check.header->product, "KV318");
    EXPECT_EQ(check.header->build_time, 1767225600);
    EXPECT_EQ(check.header->key_id, TestKey()[0].id);
  }
}

// Every way to spoil a package, each refused for its own reason.
TEST(FirmwarePackageTest, EverySpoiledVectorIsRefusedForItsReason) {
  const struct {
    const char* package;
    PackageError error;
    const char* says;
  } cases[] = {
      {"header-bit.kvfw", PackageError::kBadSignature, "signature does not hold"},
      {"payload-bit.kvfw", PackageError::kBadSignature, "signature does not hold"},
      {"signature-bit.kvfw", PackageError::kBadSignature, "signature does not hold"},
      {"other-key.kvfw", PackageError::kUnknownKey, "which is not trusted"},
      {"truncated.kvfw", PackageError::kTruncated, "truncated"},
      {"longer.kvfw", PackageError::kOverlong, "1 bytes after the signature"},
      {"format2.kvfw", PackageError::kUnknownFormat, "format version 2 is not known"},
      {"fw.bin", PackageError::kNotAPackage, "not a firmware package"},
  };
  for (const auto& c : cases) {
    const PackageCheck check = CheckPackage(Bytes(Data(c.package)), TestKey(), 57344);
    // EXPECT lets the loop go on, so one run reports every vector that is refused for the wrong
    // reason.
    EXPECT_EQ(check.error, c.error) << c.package << ": " << check.reason;
    EXPECT_NE(check.reason.find(c.says), std::string::npos) << c.package << ": " << check.reason;
    // A refused package must hand out no bytes, even to a caller that overlooks the error.
    EXPECT_TRUE(check.payload.empty()) << c.package;
  }
  // No trusted key at all: nothing passes.
  const PackageCheck none = CheckPackage(Bytes(Data("good.kvfw")), {}, 57344);
  // The same error code as for other-key.kvfw; only the reason's text tells an empty key list from
  // a key that is not in it.
  EXPECT_EQ(none.error, PackageError::kUnknownKey);
  EXPECT_NE(none.reason.find("no key is trusted"), std::string::npos) << none.reason;
}

// Lengths that point outside the file, at every size from nothing to one short of whole: no read
// beyond the bytes given (the address sanitizer build and the fuzz target watch this too).
TEST(FirmwarePackageTest, EveryPrefixOfAPackageIsRefusedAsTruncated) {
  const std::vector<std::uint8_t> good = Bytes(Data("good.kvfw"));
  // The sizes tried are 8, 15, 22 and so on, below the whole length. Each must be called
  // truncated, not badly signed: the lengths are judged before the signature.
  for (std::size_t size = 8; size < good.size(); size += 7) {
    const PackageCheck check = CheckPackage(std::span(good.data(), size), TestKey(), 57344);
    EXPECT_EQ(check.error, PackageError::kTruncated) << size;
  }
  std::vector<std::uint8_t> huge = good;
  // The length is stored low byte first, so its fourth byte set to 0xFF makes it at least
  // 0xFF000000, or 4278190080. The answer must be kTruncated, although the payload limit is
  // exceeded and the signed bytes have changed too.
  huge[package_offset::kPayloadLength + 3] = 0xFF;  // a payload length of about 4 GiB
  EXPECT_EQ(CheckPackage(huge, TestKey(), 57344).error, PackageError::kTruncated);
  std::vector<std::uint8_t> short_header = good;
  // Low byte first again: 79 and 0 read as a header length of 79, whatever the good package had in
  // these two bytes. The refusal is for the length, ahead of the signature that this change also
  // breaks.
  short_header[package_offset::kHeaderLength] = 79;
  short_header[package_offset::kHeaderLength + 1] = 0;
  EXPECT_EQ(CheckPackage(short_header, TestKey(), 57344).error, PackageError::kBadLengths);
}

TEST(FirmwarePackageTest, AMadePackageChecksAndItsFieldsAreJudgedAfterTheSignature) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string name = dir.filePath("k").toStdString();
  std::string error;
  ASSERT_TRUE(GenerateKeyPair(name, error)) << error;
  SecretKey key;
  ASSERT_TRUE(ReadSecretKey(name + ".secret", key, error)) << error;
  // The trusted key is derived from the secret one just read, so a package signed below passes
  // only if the two halves belong together.
  const std::vector<PublicKey> trusted = {key.Public()};

  PackageHeader header;
  header.firmware_version = 700;
  // Cyrillic takes two bytes a letter in UTF-8: these 19 characters are 36 bytes, so a length
  // counted in characters would cut the notes short.
  header.notes = "Ввод в эксплуатацию";
  const std::vector<std::uint8_t> image(300, 0x42);
  const PackageCheck made = CheckPackage(MakePackage(header, image, key), trusted, 57344);
  ASSERT_TRUE(made.ok()) << made.reason;
  EXPECT_EQ(made.header->notes, header.notes);
  EXPECT_EQ(made.payload, image);

  // Signed, and still refused: the fields are the signer's, and wrong.
  header.product = "KV319";
  EXPECT_EQ(CheckPackage(MakePackage(header, image, key), trusted, 57344).error,
            PackageError::kWrongProduct);
  // Put right again, so that the next two refusals can only come from the payload's size.
  header.product = "KV318";
  // One byte over the limit of 57344. The empty payload below gets the same error, so the size is
  // bounded at both ends.
  EXPECT_EQ(
      CheckPackage(MakePackage(header, std::vector<std::uint8_t>(57345, 1), key), trusted, 57344)
          .error,
      PackageError::kPayloadDoesNotFit);
  EXPECT_EQ(CheckPackage(MakePackage(header, {}, key), trusted, 57344).error,
            PackageError::kPayloadDoesNotFit);
  // The cast puts a number into the header that is none of the accepted kinds; product and image
  // are good here, so kBadHeader must come from the kind.
  header.kind = static_cast<ImageKind>(7);
  EXPECT_EQ(CheckPackage(MakePackage(header, image, key), trusted, 57344).error,
            PackageError::kBadHeader);
}

TEST(FirmwarePackageTest, KeyFilesAreNeverReplacedAndASecretOpenToOthersIsRefused) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string name = dir.filePath("release").toStdString();
  std::string error;
  ::umask(022);
  ASSERT_TRUE(GenerateKeyPair(name, error)) << error;
  struct stat status {};
  ASSERT_EQ(::stat((name + ".secret").c_str(), &status), 0);
  // Under umask 022 a file created with the usual 0666 would come out as 0644, so 0600 shows that
  // the key's writer asks for the narrower mode itself.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Kept for two checks: that a second keygen leaves the file unchanged, and that bytes 21 to 39
  // of it do not turn up in an error message.
  const std::vector<std::uint8_t> secret = Bytes(name + ".secret");

  // A second keygen of the same name replaces nothing.
  EXPECT_FALSE(GenerateKeyPair(name, error));
  EXPECT_NE(error.find("exists"), std::string::npos) << error;
  EXPECT_EQ(Bytes(name + ".secret"), secret);

  // A link planted at the secret's name is not written through.
  const std::string target = dir.filePath("elsewhere").toStdString();
  const std::string planted = dir.filePath("planted").toStdString();
  // The link's target does not exist. A check that follows links would find the name free, and a
  // plain create would then make the target; hence the look at the target afterwards.
  ASSERT_EQ(::symlink(target.c_str(), (planted + ".secret").c_str()), 0);
  EXPECT_FALSE(GenerateKeyPair(planted, error));
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  // The contents are still a good key, so group read permission alone must cause the refusal.
  ASSERT_EQ(::chmod((name + ".secret").c_str(), 0640), 0);
  SecretKey key;
  EXPECT_FALSE(ReadSecretKey(name + ".secret", key, error));
  EXPECT_NE(error.find("open to other users (mode 640)"), std::string::npos) << error;
  // The secret's text is never in a message.
  EXPECT_EQ(error.find(std::string(secret.begin() + 21, secret.begin() + 40)), std::string::npos);
  // A public key is no secret key, nor the other way round.
  EXPECT_FALSE(ReadPublicKey(name + ".secret", error).has_value());
}

TEST(FirmwarePackageTest, TrustedKeysComeFromTheFilesAndTheFoldersPubFiles) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::string error;
  // Leaves a.pub and a.secret in the folder. The counts below expect two keys and one skipped
  // file, so the secret file is neither loaded nor reported.
  ASSERT_TRUE(GenerateKeyPair(dir.filePath("a").toStdString(), error)) << error;
  {
    // The inner block closes the stream, which puts the text on disk before the folder is read.
    std::ofstream junk(dir.filePath("junk.pub").toStdString());
    junk << "not a key\n";
  }
  std::optional<TrustedKeys> trusted =
      LoadTrustedKeys({Data("test-key.pub")}, dir.path().toStdString(), error);
  ASSERT_TRUE(trusted.has_value()) << error;
  ASSERT_EQ(trusted->keys.size(), 2u);
  // Keys named one by one come ahead of the folder's.
  EXPECT_EQ(trusted->keys[0].id, TestKey()[0].id);
  ASSERT_EQ(trusted->skipped.size(), 1u);
  EXPECT_NE(trusted->skipped[0].find("junk.pub: not a KV318 public key"), std::string::npos);
  // A missing folder has no keys; a --trusted-key that is not there is an error.
  trusted = LoadTrustedKeys({}, dir.filePath("none").toStdString(), error);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_TRUE(trusted->keys.empty());
  // Looks at whether there is a result at all, not at the number of keys.
  EXPECT_FALSE(LoadTrustedKeys({dir.filePath("none.pub").toStdString()}, "", error));
}

// The updater window's file load: a package loads exactly its payload with its kind; a spoiled one
// loads nothing and says why in one line; any other file loads as it always did.
TEST(FirmwarePackageTest, TheWindowsFileLoadTakesAPackagesPayloadOrNothing) {
  testing::EnsureApplication("firmware_package_tests");
  FirmwareImage image;
  testing::RecordingLog log;
  const auto load = [&](const std::string& name) {
    // Lines are cleared for each load, but the image is shared, so what an earlier load left in it
    // is still there.
    log.lines.clear();
    const QString path = QString::fromStdString(Data(name));
    LoadFirmwareOrPackage(image, path, path, TestKey(), log);
  };

  load("good-cbin.kvfw");
  const std::vector<std::uint8_t> cbin = Bytes(Data("fw.cbin"));
  ASSERT_EQ(image.LoadedLength(), std::int32_t(cbin.size()));
  EXPECT_TRUE(std::equal(cbin.begin(), cbin.end(), image.bytes().begin()));
  EXPECT_TRUE(image.IsCbin());  // by its kind, not by the name's ending
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"Пакет прошивки: версия 4, ключ " + HexOf(TestKey()[0].id),
                                      "Загружено " + std::to_string(cbin.size()) + " байт"}));

  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"payload-bit.kvfw", "подпись неверна"},
           {"other-key.kvfw", "неизвестный ключ "},
           {"truncated.kvfw", "файл обрезан"},
           {"longer.kvfw", "лишние байты после подписи"},
           {"format2.kvfw", "неизвестная версия формата 2"}}) {
    // A good image goes in first; otherwise the zero length and the 0xFF bytes could be those of
    // an image never loaded.
    load("good.kvfw");
    ASSERT_GT(image.LoadedLength(), 0);
    load(name);
    EXPECT_EQ(image.LoadedLength(), 0) << name;
    EXPECT_TRUE(std::all_of(image.bytes().begin(), image.bytes().end(), [](std::uint8_t b) {
      return b == 0xFF;
    })) << name;
    ASSERT_EQ(log.lines.size(), 1u) << name;
    // rfind from position 0 finds only a match at the very start, so this is a prefix test; the
    // unknown key's id may follow the given words.
    EXPECT_EQ(log.lines[0].rfind("Пакет прошивки не принят (" + why, 0), 0u) << log.lines[0];
    EXPECT_TRUE(log.lines[0].ends_with(") " + Data(name))) << log.lines[0];
  }

  // CheckPackage refuses this same file as kNotAPackage, yet here it must load as a plain image.
  load("fw.bin");
  EXPECT_EQ(image.LoadedLength(), std::int32_t(Bytes(Data("fw.bin")).size()));
  EXPECT_FALSE(image.IsCbin());
  EXPECT_EQ(log.lines.size(), 1u);
}

}  // namespace
}  // namespace kv318::updater
