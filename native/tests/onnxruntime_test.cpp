// The ONNX Runtime route: an environment, a session from a model file, one run.
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <vector>

#include "test_support.h"

namespace {

const OrtApi* api() {
  // GetApi returns null when the loaded library does not support the API version of the header,
  // which is why the test checks for null before any other call.
  return OrtGetApiBase()->GetApi(ORT_API_VERSION);
}

void check(OrtStatus* status) {
  if (status) {
    // A null status means success. The message belongs to the status, so it is copied before the
    // release.
    std::string message = api()->GetErrorMessage(status);
    api()->ReleaseStatus(status);
    FAIL() << message;
  }
}

TEST(OnnxRuntime, RunsAOneNodeModelOnTheCpu) {
  ASSERT_NE(api(), nullptr);
  OrtEnv* env = nullptr;
  check(api()->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "korvo-test", &env));
  OrtSessionOptions* options = nullptr;
  check(api()->CreateSessionOptions(&options));
  check(api()->SetIntraOpNumThreads(options, 1));
  OrtSession* session = nullptr;
  auto model = (korvo::test::models_dir() / "add_one.onnx").string();
  check(api()->CreateSession(env, model.c_str(), options, &session));

  OrtMemoryInfo* memory = nullptr;
  check(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  std::vector<float> input = {1.5f, -2.0f, 0.0f};
  int64_t shape[] = {3};
  OrtValue* x = nullptr;
  // The tensor wraps the vector's memory without copying it, so input must stay alive and
  // unresized until x is released. The length is in bytes: 3 floats make 12.
  check(api()->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * sizeof(float),
                                              shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &x));
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  // Left null so that Run allocates the output itself; the caller then has to release it.
  OrtValue* y = nullptr;
  check(api()->Run(session, nullptr, in_names, &x, 1, out_names, 1, &y));
  float* out = nullptr;
  // The pointer leads into y's own memory, so the values are read before y is released. Each is
  // its input plus one, such as 1.5 to 2.5.
  check(api()->GetTensorMutableData(y, reinterpret_cast<void**>(&out)));
  EXPECT_FLOAT_EQ(out[0], 2.5f);
  EXPECT_FLOAT_EQ(out[1], -1.0f);
  EXPECT_FLOAT_EQ(out[2], 1.0f);

  api()->ReleaseValue(y);
  api()->ReleaseValue(x);
  api()->ReleaseMemoryInfo(memory);
  api()->ReleaseSession(session);
  api()->ReleaseSessionOptions(options);
  api()->ReleaseEnv(env);
}

}  // namespace
