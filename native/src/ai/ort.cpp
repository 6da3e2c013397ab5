/*
 * Wraps the ONNX Runtime C API so that callers get Result and Status values instead of raw status
 * pointers. The usual path is SessionOptions::create, then Session::open, which fetches the shared
 * environment and reads the model's names, then tensors built through make_tensor, then
 * Session::run and a typed read of what it returns. Statuses go through check, which also releases
 * them. New sessions, tensors and shape infos go into a Handle right after the call that made
 * them, so a later early return still frees them.
 */
#include "ai/ort.h"

#include <cstring>
#include <mutex>

namespace korvo::ort {
namespace {

const char* type_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "string";
    default:
      return "another element type";
  }
}

// The runtime owns this shared allocator, so it is not released here. Tensors and name strings
// both come from it, and AllocatedNameFree returns names to it.
Result<OrtAllocator*> default_allocator() {
  OrtAllocator* allocator = nullptr;
  if (auto s = check(api().GetAllocatorWithDefaultOptions(&allocator)); !s)
    return std::move(s).take_error();
  return allocator;
}

// A tensor allocated by ONNX Runtime, filled by `fill` with its data pointer.
template <class Fill>
Result<Value> make_tensor(ONNXTensorElementDataType type, std::span<const int64_t> shape,
                          size_t count, Fill fill) {
  // Starting at 1 makes an empty shape, a scalar, need exactly one element. A shape of {2, 3}
  // needs 6, and {2, 0} needs none.
  size_t expected = 1;
  for (int64_t d : shape) {
    if (d < 0) return err("negative dimension in tensor shape");
    expected *= size_t(d);
  }
  // The buffer is sized from the shape but fill writes by count, so the two must agree before
  // anything is allocated.
  if (expected != count)
    return err("tensor shape holds " + std::to_string(expected) + " elements, data has " +
               std::to_string(count));
  auto allocator = default_allocator();
  if (!allocator) return std::move(allocator).take_error();
  OrtValue* raw = nullptr;
  if (auto s =
          check(api().CreateTensorAsOrtValue(*allocator, shape.data(), shape.size(), type, &raw));
      !s)
    return std::move(s).take_error();
  Value value{Handle<OrtValue>(raw)};
  void* data = nullptr;
  if (auto s = check(api().GetTensorMutableData(value.get(), &data)); !s)
    return std::move(s).take_error();
  // Skipped for an empty tensor, because an empty span may have a null data pointer, which memcpy
  // must not be given.
  if (count > 0) fill(data);
  return value;
}

Result<std::vector<std::string>> names(const OrtSession* session, bool inputs) {
  size_t n = 0;
  auto count =
      inputs ? api().SessionGetInputCount(session, &n) : api().SessionGetOutputCount(session, &n);
  if (auto s = check(count); !s) return std::move(s).take_error();
  auto allocator = default_allocator();
  if (!allocator) return std::move(allocator).take_error();
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    char* raw = nullptr;
    auto status = inputs ? api().SessionGetInputName(session, i, *allocator, &raw)
                         : api().SessionGetOutputName(session, i, *allocator, &raw);
    if (auto s = check(status); !s) return std::move(s).take_error();
    // Takes ownership before the copy, so the runtime's string is freed at the end of each pass
    // even if emplace_back throws.
    AllocatedName name(raw);
    out.emplace_back(name.get());
  }
  return out;
}

}  // namespace

const OrtApi& api() {
  // A function-local static is initialised once even when several threads arrive together. The
  // table is requested for the API version of the header compiled against.
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

Status check(OrtStatus* status) {
  if (!status) return ok_status();
  // The text belongs to the status, so it is copied into a string before the release.
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  return err(std::move(message));
}

Result<OrtEnv*> environment() {
  static std::once_flag once;
  static OrtEnv* env = nullptr;
  static std::string failure;
  // Threads arriving together wait for the first to finish, so env and failure are settled before
  // they are read. A failed status does not throw, so call_once counts it as done and CreateEnv is
  // not tried again.
  std::call_once(once, [] {
    if (auto s = check(api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "korvo", &env)); !s)
      failure = s.error();
  });
  if (!env) return err(failure);
  return env;
}

void AllocatedNameFree::operator()(char* p) const {
  // A deleter cannot return an error, so the outcome is dropped; check is still called because it
  // releases a failed status.
  auto allocator = default_allocator();
  if (allocator) (void)check(api().AllocatorFree(*allocator, p));
}

Result<SessionOptions> SessionOptions::create() {
  OrtSessionOptions* raw = nullptr;
  if (auto s = check(api().CreateSessionOptions(&raw)); !s) return std::move(s).take_error();
  SessionOptions options;
  options.handle_.reset(raw);
  return options;
}

Status SessionOptions::set_intra_threads(int threads) {
  return check(api().SetIntraOpNumThreads(handle_.get(), threads));
}

Status SessionOptions::append_provider(const std::string& name) {
  return check(api().SessionOptionsAppendExecutionProvider(handle_.get(), name.c_str(), nullptr,
                                                           nullptr, 0));
}

Result<MemoryInfo> MemoryInfo::cpu() {
  OrtMemoryInfo* raw = nullptr;
  if (auto s = check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw)); !s)
    return std::move(s).take_error();
  MemoryInfo info;
  info.handle_.reset(raw);
  return info;
}

Result<Value> Value::floats(std::span<const float> data, std::span<const int64_t> shape) {
  return make_tensor(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, shape, data.size(),
                     [&](void* p) { std::memcpy(p, data.data(), data.size_bytes()); });
}

Result<Value> Value::floats_written(std::span<const int64_t> shape,
                                    const std::function<void(std::span<float>)>& fill) {
  size_t count = 1;
  // The count comes from the same shape make_tensor will check: {1, 3, 4} gives 12. A negative
  // dimension counts as 0 here, and make_tensor then refuses the shape before fill is called.
  for (int64_t d : shape) count *= d < 0 ? 0 : size_t(d);
  return make_tensor(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, shape, count,
                     [&](void* p) { fill(std::span<float>(static_cast<float*>(p), count)); });
}

Result<Value> Value::int64s(std::span<const int64_t> data, std::span<const int64_t> shape) {
  return make_tensor(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, shape, data.size(),
                     [&](void* p) { std::memcpy(p, data.data(), data.size_bytes()); });
}

Result<Value> Value::bools(std::span<const uint8_t> data, std::span<const int64_t> shape) {
  return make_tensor(ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, shape, data.size(), [&](void* p) {
    bool* out = static_cast<bool*>(p);
    // Converted one by one because a bool may hold only 0 or 1: a byte of 255 is stored as true.
    for (size_t i = 0; i < data.size(); ++i) out[i] = data[i] != 0;
  });
}

Result<TensorInfo> Value::info() const {
  int is_tensor = 0;
  if (auto s = check(api().IsTensor(handle_.get(), &is_tensor)); !s)
    return std::move(s).take_error();
  if (!is_tensor) return err("the value is not a tensor");
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (auto s = check(api().GetTensorTypeAndShape(handle_.get(), &raw)); !s)
    return std::move(s).take_error();
  // Frees the shape info on each return below; raw stays usable until then.
  Handle<OrtTensorTypeAndShapeInfo> shape_info(raw);
  TensorInfo info;
  size_t dims = 0;
  if (auto s = check(api().GetTensorElementType(raw, &info.type)); !s)
    return std::move(s).take_error();
  if (auto s = check(api().GetDimensionsCount(raw, &dims)); !s) return std::move(s).take_error();
  // GetDimensions fills the caller's buffer, so the buffer is sized from the rank first. A scalar
  // has rank 0, hence an empty shape, and a count of 1.
  info.shape.resize(dims);
  if (auto s = check(api().GetDimensions(raw, info.shape.data(), dims)); !s)
    return std::move(s).take_error();
  if (auto s = check(api().GetTensorShapeElementCount(raw, &info.count)); !s)
    return std::move(s).take_error();
  return info;
}

Result<FloatView> Value::read_floats() const {
  auto info = this->info();
  if (!info) return std::move(info).take_error();
  // Must come before the cast below: the data pointer is untyped, and reading float16 data as
  // float32 would run past the buffer.
  if (info->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return err(std::string("tensor holds ") + type_name(info->type) + ", not float32");
  void* data = nullptr;
  if (auto s = check(api().GetTensorMutableData(handle_.get(), &data)); !s)
    return std::move(s).take_error();
  // The span points into this value's own buffer, so it must not outlive the Value; the shape is
  // held by the view itself. The span from read_int64s is borrowed in the same way.
  return FloatView{std::move(info->shape),
                   std::span<const float>(static_cast<const float*>(data), info->count)};
}

Result<std::span<const int64_t>> Value::read_int64s() const {
  auto info = this->info();
  if (!info) return std::move(info).take_error();
  if (info->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
    return err(std::string("tensor holds ") + type_name(info->type) + ", not int64");
  void* data = nullptr;
  if (auto s = check(api().GetTensorMutableData(handle_.get(), &data)); !s)
    return std::move(s).take_error();
  return std::span<const int64_t>(static_cast<const int64_t*>(data), info->count);
}

Result<Session> Session::open(const std::string& model_path, const SessionOptions& options) {
  auto env = environment();
  if (!env) return std::move(env).take_error();
  OrtSession* raw = nullptr;
  if (auto s = check(api().CreateSession(*env, model_path.c_str(), options.get(), &raw)); !s)
    return std::move(s).take_error();
  Session session;
  // Handed over before the names are read, so a failure there closes the session.
  session.handle_.reset(raw);
  auto in = names(raw, true);
  if (!in) return std::move(in).take_error();
  auto out = names(raw, false);
  if (!out) return std::move(out).take_error();
  session.inputs_ = std::move(*in);
  session.outputs_ = std::move(*out);
  return session;
}

Result<std::vector<Value>> Session::run(std::span<const NamedInput> inputs) const {
  return run(inputs, outputs_);
}

Result<std::vector<Value>> Session::run(std::span<const NamedInput> inputs,
                                        std::span<const std::string> outputs) const {
  std::vector<const char*> in_names;
  std::vector<const OrtValue*> in_values;
  // Only pointers are collected, so the names and tensors must stay alive until Run returns, and
  // no input's value may be null.
  for (const auto& i : inputs) {
    in_names.push_back(i.name.c_str());
    in_values.push_back(i.value->get());
  }
  std::vector<const char*> out_names;
  for (const auto& o : outputs) out_names.push_back(o.c_str());
  // Null entries ask the runtime to allocate the outputs itself.
  std::vector<OrtValue*> out_values(outputs.size(), nullptr);
  auto status = api().Run(handle_.get(), nullptr, in_names.data(), in_values.data(),
                          in_values.size(), out_names.data(), out_names.size(), out_values.data());
  std::vector<Value> result;
  result.reserve(out_values.size());
  // Wrapped before the status is looked at, so outputs left by a failed run are released too. For
  // null entries unique_ptr does not call its deleter.
  for (OrtValue* v : out_values) result.emplace_back(Handle<OrtValue>(v));
  if (auto s = check(status); !s) return std::move(s).take_error();
  return result;
}

}  // namespace korvo::ort
