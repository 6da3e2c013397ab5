// Our RAII layer over the ONNX Runtime C API: one environment per process, session options,
// sessions, memory info, tensors and allocated names. Every failed status becomes its text.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvo::ort {

const OrtApi& api();

// The process's one environment, made on first use; its failure is kept and answered again.
Result<OrtEnv*> environment();

// The message of a failed status, which is released; success gives an ok status.
Status check(OrtStatus* status);

template <class T>
struct Releaser;
template <>
struct Releaser<OrtSessionOptions> {
  void operator()(OrtSessionOptions* p) const { api().ReleaseSessionOptions(p); }
};
template <>
struct Releaser<OrtSession> {
  void operator()(OrtSession* p) const { api().ReleaseSession(p); }
};
template <>
struct Releaser<OrtValue> {
  void operator()(OrtValue* p) const { api().ReleaseValue(p); }
};
template <>
struct Releaser<OrtMemoryInfo> {
  void operator()(OrtMemoryInfo* p) const { api().ReleaseMemoryInfo(p); }
};
template <>
struct Releaser<OrtTensorTypeAndShapeInfo> {
  void operator()(OrtTensorTypeAndShapeInfo* p) const { api().ReleaseTensorTypeAndShapeInfo(p); }
};
template <class T>
using Handle = std::unique_ptr<T, Releaser<T>>;

// A name that ONNX Runtime allocated with its default allocator, freed with it.
struct AllocatedNameFree {
  void operator()(char* p) const;
};
using AllocatedName = std::unique_ptr<char, AllocatedNameFree>;

class SessionOptions {
 public:
  static Result<SessionOptions> create();
  Status set_intra_threads(int threads);
  // Appends an execution provider by name with its default settings.
  Status append_provider(const std::string& name);
  const OrtSessionOptions* get() const { return handle_.get(); }

 private:
  Handle<OrtSessionOptions> handle_;
};

// CPU memory description for tensors the program fills itself.
class MemoryInfo {
 public:
  static Result<MemoryInfo> cpu();
  const OrtMemoryInfo* get() const { return handle_.get(); }

 private:
  Handle<OrtMemoryInfo> handle_;
};

// A tensor's element type and shape.
struct TensorInfo {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;
  size_t count = 0;  // number of elements
};

// A single-precision tensor read in place: its shape and its values in storage order.
struct FloatView {
  std::vector<int64_t> shape;
  std::span<const float> values;
};

// One value: a tensor that owns its memory (the data given at creation is copied in).
class Value {
 public:
  static Result<Value> floats(std::span<const float> data, std::span<const int64_t> shape);
  // A float tensor whose values `fill` writes in place (all of them), saving a copy.
  static Result<Value> floats_written(std::span<const int64_t> shape,
                                      const std::function<void(std::span<float>)>& fill);
  static Result<Value> int64s(std::span<const int64_t> data, std::span<const int64_t> shape);
  // Booleans given as bytes, 0 false and anything else true.
  static Result<Value> bools(std::span<const uint8_t> data, std::span<const int64_t> shape);

  explicit Value(Handle<OrtValue> handle) : handle_(std::move(handle)) {}
  OrtValue* get() const { return handle_.get(); }

  Result<TensorInfo> info() const;
  // The values of a float tensor; any other value is refused with a message naming its type.
  Result<FloatView> read_floats() const;
  Result<std::span<const int64_t>> read_int64s() const;

 private:
  Handle<OrtValue> handle_;
};

struct NamedInput {
  std::string name;
  const Value* value;
};

class Session {
 public:
  // The error is ONNX Runtime's own text.
  static Result<Session> open(const std::string& model_path, const SessionOptions& options);

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // Runs with the given inputs and answers every output of the model, in its order.
  Result<std::vector<Value>> run(std::span<const NamedInput> inputs) const;
  // Runs and answers the named outputs, in the order asked.
  Result<std::vector<Value>> run(std::span<const NamedInput> inputs,
                                 std::span<const std::string> outputs) const;

 private:
  Handle<OrtSession> handle_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace korvo::ort
