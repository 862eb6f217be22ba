/*
 * Drives Placement on one thread with made-up core numbers, so it needs no sockets or running
 * loops. The tests take places, level them with repeated MoveFrom calls until nothing moves, and
 * compare the open counts per loop. The vector of places must follow each move, since Placement
 * keeps counts and not the connections themselves.
 */
#include "platform/http/server/placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace platform::http::server {
namespace {

using Place = Placement::Place;

std::vector<std::size_t> opens(const Placement& placement, std::size_t loops) {
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < loops; ++i) open.push_back(placement.Open(i));
  return open;
}

// Moves connections between requests, as the sessions do, until no loop lets go of one.
void level(Placement& placement, std::vector<Place>& places) {
  for (bool moved = true; moved;) {
    moved = false;
    for (Place& place : places)
      if (std::optional<std::size_t> to = placement.MoveFrom(place)) {
        // MoveFrom has already counted the connection on its new loop; a place left on the old one
        // would make later calls change the wrong counters.
        place.loop = *to;
        moved = true;
      }
  }
}

TEST(Placement, KeepsEachCoresConnectionsOnOneLoopAndTheLoopsLevel) {
  Placement placement(4);
  std::vector<Place> places;
  // Eight client threads of eight connections each, in bursts as their connects come in.
  for (int round = 0; round < 4; ++round)
    for (int core = 6; core < 14; ++core)
      for (int i = 0; i < 2; ++i) places.push_back(placement.Take(core));
  level(placement, places);
  EXPECT_EQ(opens(placement, 4), (std::vector<std::size_t>{16, 16, 16, 16}));
  for (int core = 6; core < 14; ++core) {
    std::vector<std::size_t> loops;
    // Each core adds two places in a row, so a round is 16 places: index 17 gives 17 / 2 % 8 = 0,
    // core 6.
    for (std::size_t i = 0; i < places.size(); ++i)
      if (6 + static_cast<int>(i / 2 % 8) == core) loops.push_back(places[i].loop);
    EXPECT_EQ(std::count(loops.begin(), loops.end(), loops.front()), 8) << "core " << core;
  }
}

TEST(Placement, SpreadsOneSourceAndUnknownCoresOverEveryLoop) {
  for (int core : {3, -1}) {
    Placement placement(4);
    std::vector<Place> places;
    // For core 3 the last Take sees 63 open, a share of 16 and a limit of 26, so the home may run
    // past 16 and levelling must bring it down.
    for (int i = 0; i < 64; ++i) places.push_back(placement.Take(core));
    level(placement, places);
    EXPECT_EQ(opens(placement, 4), (std::vector<std::size_t>{16, 16, 16, 16})) << "core " << core;
  }
}

TEST(Placement, LevelsUnevenBurstsMovingTheSmallestSourceFirst) {
  Placement placement(2);
  std::vector<Place> places;
  for (int i = 0; i < 12; ++i) places.push_back(placement.Take(1));  // home: loop 0
  for (int i = 0; i < 4; ++i) places.push_back(placement.Take(2));   // home: loop 1
  for (int i = 0; i < 4; ++i) places.push_back(placement.Take(3));   // home: loop 0 or 1
  // Take leaves 11 and 9: core 1's tenth connection finds its home at the limit of 9 and goes to
  // loop 1. Levelling then moves one more of core 1 there.
  level(placement, places);
  EXPECT_EQ(opens(placement, 2), (std::vector<std::size_t>{10, 10}));
  // Core 1, the largest, keeps most of its connections together.
  std::size_t onLoop0 = 0;
  for (std::size_t i = 0; i < 12; ++i) onLoop0 += places[i].loop == 0;
  EXPECT_GE(std::max(onLoop0, 12 - onLoop0), 10U);
}

TEST(Placement, ClosedConnectionsLeaveRoomWhereTheyWere) {
  Placement placement(2);
  std::vector<Place> places;
  for (int i = 0; i < 8; ++i) places.push_back(placement.Take(i % 2));
  EXPECT_EQ(opens(placement, 2), (std::vector<std::size_t>{4, 4}));
  for (const Place& place : places)
    if (place.loop == 0) placement.Left(place);
  EXPECT_EQ(opens(placement, 2), (std::vector<std::size_t>{0, 4}));
  Place next = placement.Take(-1);
  EXPECT_EQ(next.loop, 0U);
  std::vector<Place> open{next};
  for (const Place& place : places)
    if (place.loop == 1) open.push_back(place);
  // Five open on two loops make a share of 3, rounded up, so loop 1 lets one of its 4 go.
  level(placement, open);
  EXPECT_EQ(opens(placement, 2), (std::vector<std::size_t>{2, 3}));
}

}  // namespace
}  // namespace platform::http::server
