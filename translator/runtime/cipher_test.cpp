/*
 * Checks the password cipher at two levels: the block functions on an all-zero block and key, and
 * the text functions on round trips and refusals. Round trips cover several password lengths and
 * upper-case digits. Each output is prefilled with '#' so a test sees exactly what a call wrote,
 * or that a refused call wrote nothing.
 */
#include "translator/runtime/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace translator {
namespace {

TEST(PasswordCipher, TeaMatchesThePublishedVector) {
  // TEA of the zero block under the zero key.
  const uint32_t zeroKey[4] = {0, 0, 0, 0};
  uint32_t block[2] = {0, 0};
  // Encrypting and then decrypting with the same key must give back the zero block.
  TeaEncryptBlock(block, zeroKey);
  EXPECT_EQ(block[0], 0x41EA3A0Au);
  EXPECT_EQ(block[1], 0x94BAA940u);
  TeaDecryptBlock(block, zeroKey);
  EXPECT_EQ(block[0], 0u);
  EXPECT_EQ(block[1], 0u);
}

TEST(PasswordCipher, RoundTripsAndSizes) {
  const struct {
    const char* name;
    std::string password;
    size_t digits;
  } kCases[] = {
      {"empty", "", 0}, {"eight characters", "abcdefgh", 16}, {"nine characters", "abcdefghi", 32},
      {"120 characters", std::string(120, 'x'), 240},
  };
  // Eight characters fill one block; nine start a second; 120 make 15 blocks, so 240 digits.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Exactly digits + 1 bytes, the smallest output EncryptPasswordText accepts.
    std::vector<char> form(c.digits + 1, '#');
    ASSERT_EQ(EncryptPasswordText(c.password.c_str(), form.data(), form.size()), 0);
    EXPECT_EQ(std::strlen(form.data()), c.digits);
    EXPECT_EQ(std::string(form.data()).find_first_not_of("0123456789abcdef"), std::string::npos);
    // Each 16 digits come back as 8 bytes, plus one byte for the terminator.
    std::vector<char> plain(c.digits / 2 + 1, '#');
    ASSERT_EQ(DecryptPasswordText(form.data(), plain.data(), plain.size()), 0);
    EXPECT_EQ(std::string(plain.data()), c.password);
    // Upper-case digits read the same.
    std::string upper = form.data();
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_EQ(DecryptPasswordText(upper.c_str(), plain.data(), plain.size()), 0);
    EXPECT_EQ(std::string(plain.data()), c.password);
  }
}

TEST(PasswordCipher, RefusesBadFormsAndSmallOutputsWithoutTouchingTheOutput) {
  char form[33];
  // Six characters make one block of 16 digits.
  ASSERT_EQ(EncryptPasswordText("secret", form, sizeof form), 0);
  const struct {
    const char* name;
    std::string form;
    size_t outSize;
    int32_t rc;
  } kCases[] = {
      {"20 digits", std::string(form).substr(0, 16) + "0000", 64, kBadStoredForm},
      {"24 digits", std::string(form).substr(0, 16) + "00000000", 64, kBadStoredForm},
      {"a character that is no hex digit", std::string(form).substr(0, 15) + "g", 64, kBadStoredForm},
      {"longer than 32,768 digits", std::string(32784, '0'), 40000, kBadStoredForm},
      {"an output without room for the terminator", form, 8, kOutputTooSmall},
  };
  // The 32,784-digit case is whole blocks but one block over the limit. The last case needs 9
  // bytes for the 16-digit form and gets 8.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<char> out(c.outSize, '#');
    EXPECT_EQ(DecryptPasswordText(c.form.c_str(), out.data(), out.size()), c.rc);
    // A refused call must leave every '#' in place.
    EXPECT_EQ(out, std::vector<char>(c.outSize, '#'));
  }
  char small[16];
  std::memset(small, '#', sizeof small);
  // One started block takes 16 digits and a terminator, one byte more than small holds.
  EXPECT_EQ(EncryptPasswordText("abc", small, sizeof small), kOutputTooSmall);  // needs 17
  EXPECT_EQ(small[0], '#');
}

}  // namespace
}  // namespace translator
