// The expectation texts of the records' textual forms.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kav/challenges/hypergraph.hpp"

namespace {

using namespace kav_challenges::hypergraph;

TEST(ExpectationTexts, AreTheFixedTexts) {
  const struct {
    // A plain pointer fits only because each expecting is a static function with this exact
    // signature.
    bool (*expecting)(std::ostream&);
    std::string text;
  } cases[] = {
      {Track::expecting, "a string of the form 'key=value,key=value'"},
      {SolutionData::expecting, "struct SolutionData"},
      {SolutionData::FieldKey::expecting, "field identifier"},
  };
  for (const auto& c : cases) {
    // A fresh stream for each case keeps earlier text out of the exact comparison.
    std::ostringstream out;
    EXPECT_TRUE(c.expecting(out));
    EXPECT_EQ(out.str(), c.text);
  }

  std::ostringstream out;
  EXPECT_TRUE(Solution::expecting(out));
  // The four fragments may stand anywhere and in any order, so the wording around them can change
  // without failing here.
  for (const char* layer : {"base64", "compressed", "binary serialisation", "Solution"})
    EXPECT_NE(out.str().find(layer), std::string::npos) << layer;
}

TEST(ExpectationTexts, PassOnTheWritersFailure) {
  for (auto expecting :
       {Track::expecting, Solution::expecting, SolutionData::expecting, SolutionData::FieldKey::expecting}) {
    std::ostringstream out;
    // With badbit set beforehand every insertion fails, so expecting must derive its result from
    // the stream's state.
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(expecting(out));
  }
}

}  // namespace
