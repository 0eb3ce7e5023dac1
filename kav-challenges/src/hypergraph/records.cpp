// The expectation texts of the records' textual forms: what a reader of each form reports as expected
// when its input has the wrong shape.
#include <ostream>

#include "kav/challenges/hypergraph.hpp"

namespace kav_challenges::hypergraph {

namespace {

bool write(std::ostream& out, const char* text) {
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

bool Track::expecting(std::ostream& out) { return write(out, "a string of the form 'key=value,key=value'"); }

bool Solution::expecting(std::ostream& out) {
  return write(out, "base64 text of a compressed, compact binary serialisation of a Solution");
}

bool SolutionData::expecting(std::ostream& out) { return write(out, "struct SolutionData"); }

bool SolutionData::FieldKey::expecting(std::ostream& out) { return write(out, "field identifier"); }

}  // namespace kav_challenges::hypergraph
