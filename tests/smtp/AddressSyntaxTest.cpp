/*
 * Checks addresssyntax::IsMailbox on two fixed lists, strings it must accept and strings it must
 * reject. Each failed expectation prints the string, so the failing case is named in the output.
 */
#include "smtp/AddressSyntax.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(AddressSyntax, MailboxesAsTheEnvelopeTakesThem) {
  // The limits are probed at their edges. A 64-character local part is accepted and one of 65 is
  // rejected. domain255 is four 63-character labels and three dots, 4 * 63 + 3 = 255 characters,
  // which is accepted, while one character more is rejected.
  const std::string local64(64, 'a');
  const std::string label63(63, 'b');
  const std::string domain255 =
      label63 + "." + label63 + "." + label63 + "." + std::string(63, 'c');
  // Accepted forms include quoted local parts with escaped quotes, bracketed IPv4, IPv6 and tagged
  // literals, a single-label domain and labels that begin with a digit.
  for (const std::string& good :
       {std::string("ann@example.org"), std::string("a.b-c+tag@mail.example.org"),
        std::string("!#$%&'*+-/=?^_`{|}~@x"), std::string("ann@localhost"),
        std::string("\"Ann Smith\"@example.org"), std::string("\"a\\\"b@c\"@example.org"),
        std::string("ann@[192.0.2.1]"), std::string("ann@[IPv6:2001:db8::1]"),
        std::string("ann@[tag:any-thing]"), std::string("ann@xn--bcher-kva.example"),
        std::string("ann@1example.org"), local64 + "@example.org", std::string("a@") + domain255}) {
    EXPECT_TRUE(addresssyntax::IsMailbox(good)) << good;
  }
  // Rejected forms include empty parts, doubled or edge dots, hyphens at a label's edge,
  // underscores, bytes above ASCII in either part, malformed literals and angle brackets around
  // the address.
  for (const std::string& bad : {std::string(""),
                                 std::string("ann"),
                                 std::string("@example.org"),
                                 std::string("ann@"),
                                 std::string("ann@@example.org"),
                                 std::string("ann smith@example.org"),
                                 std::string(".ann@example.org"),
                                 std::string("ann.@example.org"),
                                 std::string("a..b@example.org"),
                                 std::string("ann@example..org"),
                                 std::string("ann@.example.org"),
                                 std::string("ann@example.org."),
                                 std::string("ann@-example.org"),
                                 std::string("ann@example-.org"),
                                 std::string("ann@exa_mple.org"),
                                 std::string("ann@b\xC3\xBC"
                                             "cher.example"),
                                 std::string("J\xC3\xB6rg@example.org"),
                                 std::string("ann@[192.0.2.256]"),
                                 std::string("ann@[192.0.2]"),
                                 std::string("ann@[IPv6:not-an-address]"),
                                 std::string("ann@[]"),
                                 std::string("\"unclosed@example.org"),
                                 std::string("\"a\"b\"@example.org"),
                                 std::string("<ann@example.org>"),
                                 std::string("ann@example.org>"),
                                 local64 + "a@example.org",
                                 std::string("a@") + domain255 + "d",
                                 std::string("ann@exa mple.org")}) {
    EXPECT_FALSE(addresssyntax::IsMailbox(bad)) << bad;
  }
}

} // namespace
