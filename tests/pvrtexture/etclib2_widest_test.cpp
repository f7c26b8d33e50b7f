// The ETC1 encoder's widest option levels: the fast search gives the plain search's blocks there too. The
// plain search takes seconds at these levels, so these run with the slow tests.
#include "etclib2_fixture.h"

namespace {

using namespace etclib2fixture;

TEST_P(Etclib2Levels, WidestLevelsGiveThePlainSearchsBlocks) {
    expect_plain_blocks(GetParam(), 1);
}

INSTANTIATE_TEST_SUITE_P(WidestLevels, Etclib2Levels, ::testing::Range(13, 16));

} // namespace
