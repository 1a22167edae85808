// ONNX Runtime behind the diarizer's inference interface.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <thread>

#include "speakers/diarizer.hpp"

namespace tq::diarizer {
namespace {

// One environment, created on the first call and shared by the sessions the loader opens.
Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "tarnquill");
  return env;
}

// Holds one loaded model together with the names of its first input and first output. The names
// are owned strings because each run hands raw character pointers to the runtime.
class OnnxSession final : public InferenceSession {
 public:
  OnnxSession(Ort::Session s, std::string in, std::string out, size_t outputs)
      : session_(std::move(s)), input_(std::move(in)), output_(std::move(out)), outputs_(outputs) {}

  // Has three outcomes: the first output as a flat vector, an empty optional when the model yields
  // no output, or an error. On an error the stage reached is stored in failed, which may be null.
  Result<std::optional<std::vector<float>>> run(std::span<const float> input, std::span<const int64_t> shape,
                                                Stage* failed) override {
    // Moved forward before each step, so the catch block can tell which one threw.
    Stage stage = Stage::tensor;
    try {
      auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      // The runtime reads the buffer only; the cast is what its C API asks for.
      Ort::Value tensor = Ort::Value::CreateTensor<float>(mem, const_cast<float*>(input.data()), input.size(),
                                                          shape.data(), shape.size());
      // Checked after the tensor is built, so a shape that doesn't fit the input is still reported
      // for a model without outputs.
      if (outputs_ == 0) return std::optional<std::vector<float>>{};
      stage = Stage::run;
      const char* in_names[] = {input_.c_str()};
      const char* out_names[] = {output_.c_str()};
      auto outs = session_.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
      if (outs.empty()) return std::optional<std::vector<float>>{};
      stage = Stage::extract;
      auto& o = outs.front();
      if (!o.IsTensor()) {
        if (failed) *failed = stage;
        return make_error("first output is not a tensor");
      }
      auto info = o.GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        if (failed) *failed = stage;
        return make_error("first output is not a float tensor");
      }
      // Only the element count is used; the caller gets the values without their shape.
      const size_t count = info.GetElementCount();
      const float* p = o.GetTensorData<float>();
      // The values are copied out because p points into outs, which is destroyed on return.
      return std::optional<std::vector<float>>(std::vector<float>(p, p + count));
    } catch (const std::exception& e) {
      if (failed) *failed = stage;
      return make_error("{}", e.what());
    }
  }

 private:
  Ort::Session session_;
  std::string input_, output_;
  size_t outputs_;
};

}  // namespace

int onnx_intra_op_threads() {
  // Leave cores to the speech decoder, which may run beside a pre-computation.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // Half the cores, between one and four: 2 cores give 1 thread, 6 give 3 and 16 give 4. An
  // unknown core count also gives 1.
  return static_cast<int>(std::clamp(hw / 2, 1u, 4u));
}

// The returned loader sets builder_failed only when the session options can't be built. A model
// that fails to open returns an error and leaves the flag untouched, so the caller can tell the
// two apart.
SessionLoader onnx_session_loader() {
  return [](const std::filesystem::path& path,
            bool* builder_failed) -> Result<std::unique_ptr<InferenceSession>> {
    // Starts empty so that the real construction, which can throw, happens inside the try block.
    Ort::SessionOptions opts{nullptr};
    try {
      opts = Ort::SessionOptions();
      opts.SetIntraOpNumThreads(onnx_intra_op_threads());
      opts.SetInterOpNumThreads(1);
    } catch (const std::exception& e) {
      if (builder_failed) *builder_failed = true;
      return make_error("{}", e.what());
    }
    try {
      Ort::Session session(ort_env(), path.c_str(), opts);
      Ort::AllocatorWithDefaultOptions alloc;
      if (session.GetInputCount() < 1) return make_error("model has no inputs");
      // The name is copied at once, as the runtime's allocation is released at the end of this
      // statement.
      std::string in = session.GetInputNameAllocated(0, alloc).get();
      const size_t outputs = session.GetOutputCount();
      // A model without outputs still loads, with an empty output name; its runs then return an
      // empty optional.
      std::string out = outputs ? std::string(session.GetOutputNameAllocated(0, alloc).get()) : std::string();
      return std::unique_ptr<InferenceSession>(
          std::make_unique<OnnxSession>(std::move(session), std::move(in), std::move(out), outputs));
    } catch (const std::exception& e) {
      return make_error("{}", e.what());
    }
  };
}

}  // namespace tq::diarizer
