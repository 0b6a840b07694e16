/*
 * Takes a rotating set of ticket keys through three generations, using times passed in by the test
 * instead of a real clock. Sealing returns the current key and replaces it once its lifetime is
 * over; Opening finds a key by name and says whether the ticket should be renewed. The calls must
 * stay in order of time, because each new sealing key changes what later lookups can find.
 */
#include <gtest/gtest.h>

#include "net/TTicketKeys.h"

namespace {

using web::TTicketKeys;
using namespace std::chrono_literals;

TEST(TicketKeysTest, AKeySealsForOneLifetimeOpensForTwoAndTheOneBeforeAsksForRenewal) {
  TTicketKeys keys;
  const auto start = TTicketKeys::Clock::time_point{} + 1000h;
  const auto life = TTicketKeys::kLifetime;
  TTicketKeys::TKey first = keys.Sealing(start);
  // The last second of the lifetime still belongs to the first key; exactly one lifetime after the
  // start, the call further down gets a new one.
  EXPECT_EQ(keys.Sealing(start + life - 1s).name, first.name);
  auto current = keys.Opening(first.name.data(), start + 1h);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->renew);
  TTicketKeys::TKey second = keys.Sealing(start + life);
  EXPECT_NE(second.name, first.name);
  struct Case {
    const TTicketKeys::TKey* key;
    TTicketKeys::Clock::duration after;
    bool opens;
    bool renew;
  } cases[] = {
      {&first, life, true, true},  // sealed by the previous key
      {&first, 2 * life - 1s, true, true},
      {&first, 2 * life, false, false},  // too old, though no third key has displaced it yet
      {&second, life + 1h, true, false},
  };
  // Offsets count from the start, not from each key's making. The second key was made at one
  // lifetime, so "life + 1h" is its first hour and asks for no renewal.
  for (const Case& c : cases) {
    auto found = keys.Opening(c.key->name.data(), start + c.after);
    EXPECT_EQ(found.has_value(), c.opens) << (c.key == &first ? "first" : "second") << " after " << c.after.count();
    if (found) {
      EXPECT_EQ(found->renew, c.renew);
      EXPECT_EQ(found->key.cipherKey, c.key->cipherKey);
    }
  }
  // A third key displaces the first for good; an unknown name opens nothing.
  TTicketKeys::TKey third = keys.Sealing(start + 2 * life);
  EXPECT_FALSE(keys.Opening(first.name.data(), start + 2 * life));
  EXPECT_TRUE(keys.Opening(second.name.data(), start + 2 * life));
  std::array<unsigned char, 16> unknown{};
  EXPECT_FALSE(keys.Opening(unknown.data(), start + 2 * life));
  // A new generation brings a new MAC key too, not just a new name.
  EXPECT_NE(third.macKey, second.macKey);
}

}  // namespace
