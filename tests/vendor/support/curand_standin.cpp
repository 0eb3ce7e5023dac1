// A cuRAND stand-in on simgpu: pseudo-random generators with seed, offset and stream, filling device
// memory in stream order. Element i of a sequence is a hash of (seed, offset + i), so the same seed and
// offset give the same numbers and a generator's offset advances by what it has generated.
#include <curand.h>

#include <cmath>

#include "standin.hpp"

// Fills device memory with numbers computed directly from a seed and a position, so no generator
// state evolves besides the offset. The setters change the generator, and the next fill takes a
// snapshot of seed and offset, advances the offset and queues the work on the generator's stream.
// The integer and uniform fills go through generate() directly, while the normal and log-normal
// ones reach it through normal(). The kind is checked on creation and recorded, but does not
// change the numbers.
struct curandGenerator_st {
  curandRngType_t kind;
  unsigned long long seed = 0;
  unsigned long long offset = 0;
  cudaStream_t stream = nullptr;
};

namespace {

#define ENTER(...) VENDOR_ENTER(curandStatus_t, __VA_ARGS__)
#define DONE(name, status) VENDOR_DONE(curandStatus_t, name, status)

// The finishing steps of SplitMix64. Each step can be undone, so different inputs give different
// outputs, and 0 maps to 0.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The multiplier is odd, so for one seed no two 64-bit indices share a result. The seed is mixed
// first so that neighbouring seeds do not give related sequences. With seed 0 and index 0 the
// result is 0.
std::uint64_t draw(unsigned long long seed, unsigned long long index) {
  return mix(mix(seed) ^ (index * 0x9e3779b97f4a7c15ull));
}

// In (0, 1], as cuRAND's uniform distributions.
double unit(std::uint64_t bits) { return (static_cast<double>(bits >> 11) + 1.0) / 9007199254740992.0; }

// Shared path of the fills: fill receives the seed and starting offset as they were at the call.
// The caller's name is passed along so that DONE reports the public function.
template <class Fill>
curandStatus_t generate(const char* name, curandGenerator_t gen, std::size_t num, Fill fill) {
  if (gen == nullptr) return DONE(name, CURAND_STATUS_NOT_INITIALIZED);
  const unsigned long long seed = gen->seed, offset = gen->offset;
  // Advances at the call, not when the work runs, so two fills queued back to back do not overlap:
  // 4 and then 4 elements use positions 0 to 3 and 4 to 7, the same as one fill of 8. The offset
  // stays advanced if queuing fails.
  gen->offset += num;
  // Captures the copies and not the generator, so reseeding it later does not disturb queued work.
  // The output memory must remain valid until the stream has run it.
  if (standin::enqueue(gen->stream, [=] { fill(seed, offset); }) != CUDA_SUCCESS)
    return DONE(name, CURAND_STATUS_LAUNCH_FAILURE);
  return DONE(name, CURAND_STATUS_SUCCESS);
}

// Box-Muller on pairs; cuRAND's normal fills need an even count.
template <class T>
curandStatus_t normal(const char* name, curandGenerator_t gen, T* out, std::size_t num, T mean, T stddev, bool log) {
  // Checked before the generator, so an odd count gives the length error even for a null
  // generator, and the offset does not move. A count of 0 passes.
  if (num % 2 != 0) return DONE(name, CURAND_STATUS_LENGTH_NOT_MULTIPLE);
  return generate(name, gen, num, [=](unsigned long long seed, unsigned long long offset) {
    for (std::size_t i = 0; i < num; i += 2) {
      // Each pair of outputs uses two neighbouring draws, so pairing follows the starting offset:
      // from 0 the pairs are (0, 1), (2, 3), and from 1 they are (1, 2), (3, 4), which gives other
      // values and not a shifted sequence.
      const double u1 = unit(draw(seed, offset + i)), u2 = unit(draw(seed, offset + i + 1));
      const double r = std::sqrt(-2.0 * std::log(u1)), t = 2.0 * M_PI * u2;
      const double z[2] = {r * std::cos(t), r * std::sin(t)};
      for (int h = 0; h < 2; ++h) {
        // Computed in double and narrowed once at the end. For the log form, mean and stddev
        // describe the normal value before exp, not the result.
        const double v = static_cast<double>(mean) + static_cast<double>(stddev) * z[h];
        out[i + h] = static_cast<T>(log ? std::exp(v) : v);
      }
    }
  });
}

}  // namespace

extern "C" {

curandStatus_t curandCreateGenerator(curandGenerator_t* gen, curandRngType_t kind) {
  ENTER("curandCreateGenerator", "kind=%d", static_cast<int>(kind));
  // Admits the range of pseudo-random kinds; the quasi-random ones are numbered above it and get a
  // type error.
  if (kind < CURAND_RNG_PSEUDO_DEFAULT || kind > CURAND_RNG_PSEUDO_PHILOX4_32_10)
    return DONE("curandCreateGenerator", CURAND_STATUS_TYPE_ERROR);
  *gen = standin::made<curandGenerator_st>(kind);
  return DONE("curandCreateGenerator", CURAND_STATUS_SUCCESS);
}

curandStatus_t curandDestroyGenerator(curandGenerator_t gen) {
  ENTER("curandDestroyGenerator", "generator=%p", static_cast<void*>(gen));
  if (gen == nullptr) return DONE("curandDestroyGenerator", CURAND_STATUS_NOT_INITIALIZED);
  standin::destroyed(gen);
  return DONE("curandDestroyGenerator", CURAND_STATUS_SUCCESS);
}

curandStatus_t curandSetPseudoRandomGeneratorSeed(curandGenerator_t gen, unsigned long long seed) {
  ENTER("curandSetPseudoRandomGeneratorSeed", "seed=%llu", seed);
  if (gen == nullptr) return DONE("curandSetPseudoRandomGeneratorSeed", CURAND_STATUS_NOT_INITIALIZED);
  // The offset stays where it is, so replaying a sequence from its start also needs the offset set
  // back.
  gen->seed = seed;
  return DONE("curandSetPseudoRandomGeneratorSeed", CURAND_STATUS_SUCCESS);
}

curandStatus_t curandSetGeneratorOffset(curandGenerator_t gen, unsigned long long offset) {
  ENTER("curandSetGeneratorOffset", "offset=%llu", offset);
  if (gen == nullptr) return DONE("curandSetGeneratorOffset", CURAND_STATUS_NOT_INITIALIZED);
  gen->offset = offset;
  return DONE("curandSetGeneratorOffset", CURAND_STATUS_SUCCESS);
}

curandStatus_t curandSetStream(curandGenerator_t gen, cudaStream_t stream) {
  ENTER("curandSetStream", "generator=%p, stream=%p", static_cast<void*>(gen), static_cast<void*>(stream));
  if (gen == nullptr) return DONE("curandSetStream", CURAND_STATUS_NOT_INITIALIZED);
  // Affects later fills only; those already queued stay on the stream they were given.
  gen->stream = stream;
  return DONE("curandSetStream", CURAND_STATUS_SUCCESS);
}

curandStatus_t curandGenerate(curandGenerator_t gen, unsigned int* out, size_t num) {
  ENTER("curandGenerate", "out=%p, num=%zu", static_cast<void*>(out), num);
  return generate("curandGenerate", gen, num, [=](unsigned long long seed, unsigned long long offset) {
    // Takes the high half of the draw, so for equal seed and offset this equals element i of the
    // 64-bit fill shifted right by 32.
    for (std::size_t i = 0; i < num; ++i) out[i] = static_cast<unsigned int>(draw(seed, offset + i) >> 32);
  });
}

curandStatus_t curandGenerateLongLong(curandGenerator_t gen, unsigned long long* out, size_t num) {
  ENTER("curandGenerateLongLong", "out=%p, num=%zu", static_cast<void*>(out), num);
  return generate("curandGenerateLongLong", gen, num, [=](unsigned long long seed, unsigned long long offset) {
    for (std::size_t i = 0; i < num; ++i) out[i] = draw(seed, offset + i);
  });
}

curandStatus_t curandGenerateUniform(curandGenerator_t gen, float* out, size_t num) {
  ENTER("curandGenerateUniform", "out=%p, num=%zu", static_cast<void*>(out), num);
  return generate("curandGenerateUniform", gen, num, [=](unsigned long long seed, unsigned long long offset) {
    for (std::size_t i = 0; i < num; ++i) {
      // Narrowing to float can round values just below 1 up to 1, which the range allows.
      const float v = static_cast<float>(unit(draw(seed, offset + i)));
      out[i] = v > 0.0f ? v : 1.0f;  // rounding must not reach 0
    }
  });
}

curandStatus_t curandGenerateUniformDouble(curandGenerator_t gen, double* out, size_t num) {
  ENTER("curandGenerateUniformDouble", "out=%p, num=%zu", static_cast<void*>(out), num);
  return generate("curandGenerateUniformDouble", gen, num, [=](unsigned long long seed, unsigned long long offset) {
    // Needs no guard against 0, since unit() already starts at 2^-53 and nothing is narrowed.
    for (std::size_t i = 0; i < num; ++i) out[i] = unit(draw(seed, offset + i));
  });
}

curandStatus_t curandGenerateNormal(curandGenerator_t gen, float* out, size_t num, float mean, float stddev) {
  ENTER("curandGenerateNormal", "out=%p, num=%zu, mean=%g, stddev=%g", static_cast<void*>(out), num, mean, stddev);
  return normal("curandGenerateNormal", gen, out, num, mean, stddev, false);
}

curandStatus_t curandGenerateNormalDouble(curandGenerator_t gen, double* out, size_t num, double mean, double stddev) {
  ENTER("curandGenerateNormalDouble", "out=%p, num=%zu, mean=%g, stddev=%g", static_cast<void*>(out), num, mean,
        stddev);
  return normal("curandGenerateNormalDouble", gen, out, num, mean, stddev, false);
}

curandStatus_t curandGenerateLogNormal(curandGenerator_t gen, float* out, size_t num, float mean, float stddev) {
  ENTER("curandGenerateLogNormal", "out=%p, num=%zu, mean=%g, stddev=%g", static_cast<void*>(out), num, mean, stddev);
  // The final true makes normal() apply exp, so the outputs are the exponentials of what
  // curandGenerateNormal gives for the same seed, offset and parameters.
  return normal("curandGenerateLogNormal", gen, out, num, mean, stddev, true);
}

curandStatus_t curandGenerateLogNormalDouble(curandGenerator_t gen, double* out, size_t num, double mean,
                                             double stddev) {
  ENTER("curandGenerateLogNormalDouble", "out=%p, num=%zu, mean=%g, stddev=%g", static_cast<void*>(out), num, mean,
        stddev);
  return normal("curandGenerateLogNormalDouble", gen, out, num, mean, stddev, true);
}

}  // extern "C"
