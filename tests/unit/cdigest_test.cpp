// Tests of cdigest: SHA-256 and HMAC-SHA256 against the published test
// vectors (FIPS 180-2 examples, RFC 4231), fed whole and byte by byte.

#include <gtest/gtest.h>

#include <string>

#include "support/cdigest.h"
#include "support/raii.h"

namespace {

// Runs known inputs through the streaming digest and the one-call HMAC and compares the results as
// hex text, so a mismatch prints readably. The helper sha256 makes the streaming calls in their
// order: new, update for each piece, then final. A failed call comes back as a bracketed text that
// no digest can equal, so the caller's comparison fails and shows which step broke.
std::string hex(const unsigned char *bytes) {
  char out[CDIGEST_SHA256_HEX_SIZE];
  cdigest_hex(bytes, CDIGEST_SHA256_SIZE, out);
  return out;
}

// SHA-256 of `input`, fed in pieces of `step` bytes (0: at once).
std::string sha256(const std::string &input, size_t step) {
  cdigest_owner digest(cdigest_new());
  if (digest == nullptr) return "<no digest>";
  // One more than the length keeps the step above zero and gives a single update: abc has step 4,
  // cut to 3 bytes by std::min. Empty input makes no update and goes straight to final.
  if (step == 0) step = input.size() + 1;
  for (size_t at = 0; at < input.size(); at += step)
    if (cdigest_update(digest.get(), input.data() + at, std::min(step, input.size() - at)) != 0)
      return "<update failed>";
  unsigned char out[CDIGEST_SHA256_SIZE];
  if (cdigest_final(digest.get(), out) != 0) return "<final failed>";
  return hex(out);
}

TEST(cdigest, sha256_test_vectors_whole_and_in_pieces) {
  const struct {
    std::string input;
    const char *want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) {
    // Cut to 20 characters so that the million-byte case doesn't flood a failure message.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256(c.input, 0), c.want);
    // 4093 is not a multiple of SHA-256's 64-byte block, so pieces straddle block edges: the
    // million bytes go in as 244 full pieces and a last one of 1308. The shorter inputs go in one
    // byte at a time.
    EXPECT_EQ(sha256(c.input, c.input.size() > 1000 ? 4093 : 1), c.want);
  }
}

TEST(cdigest, hmac_sha256_rfc4231_vectors) {
  const struct {
    std::string key;
    std::string data;
    const char *want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data);
    unsigned char out[CDIGEST_SHA256_SIZE];
    // ASSERT rather than EXPECT, because after a failure out may hold no digest to compare.
    ASSERT_EQ(cdigest_hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out),
              0);
    EXPECT_EQ(hex(out), c.want);
  }
}

TEST(cdigest, refuses_null_arguments) {
  unsigned char out[CDIGEST_SHA256_SIZE];
  EXPECT_EQ(cdigest_update(nullptr, "a", 1), -1);
  EXPECT_EQ(cdigest_final(nullptr, out), -1);
  // A null key is refused even with length 0.
  EXPECT_EQ(cdigest_hmac_sha256(nullptr, 0, "a", 1, out), -1);
  EXPECT_EQ(cdigest_hmac_sha256("k", 1, nullptr, 1, out), -1);
  // Destroy takes the address of the handle, so both a null address and a null handle are tried;
  // the test passes if neither crashes.
  cdigest_destroy(nullptr);
  cdigest *none = nullptr;
  cdigest_destroy(&none);
}

}  // namespace
