// Every call that makes or changes something, made to fail at each point where the platform can refuse it: the call is
// made once with nothing failing, which counts the points where the platform is asked whether a function of its fails
// (a thread to start, memory to take, a mapping, VTCM, a queue), and then once for each of those points, with that one
// failing. A call that fails leaves the process as it found it: the graphs under their ids, the auxiliary graphs, the
// backend's objects, the memory mapped into the window, the threads and the descriptors. One that copes with the
// failure gives the right bytes, as the same call with nothing failing then does too, and what it made goes again
// whole. The doors are those that the public headers declare and that make, load, patch, register or execute
// something: each has a driver here, or the sweep names it.
#include <gmock/gmock.h>
#include <velkor/gpe.h>
#include <velkor/velkor_nn.h>
#include <vrek/interface.h>
#include <vrek/op_package.h>

#include <set>
#include <string>
#include <string_view>

#include "tests/doors/failure_subjects.h"

// The package that the backend registers asks the test to describe it.
extern "C" Vrek_ErrorHandle_t scripted_interface(VrekOpPackage_Interface_t* interface) {
  static constexpr const char* kOperations[] = {"Square"};
  static Vrek_ApiVersion_t version = {{2, 40, 0}, {5, 51, 0}};
  static const VrekOpPackage_Info_t info = {"example", kOperations, nullptr, 1, {}, &version};
  constexpr auto succeed = [](auto...) -> Vrek_ErrorHandle_t { return VREK_SUCCESS; };
  *interface = {.interfaceVersion = {1, 4, 0},
                .init = succeed,
                .terminate = succeed,
                .getInfo = [](const VrekOpPackage_Info_t** result) -> Vrek_ErrorHandle_t {
                  *result = &info;
                  return VREK_SUCCESS;
                },
                .validateOpConfig = succeed};
  return VREK_SUCCESS;
}
extern "C" void scripted_clear() {}

extern "C" int32_t __real_velkor_nn_init_apirec(velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id,
                                                const void* record, uint64_t size, const optionpair* options,
                                                uint32_t count);
extern "C" int32_t __wrap_velkor_nn_init_apirec(velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id,
                                                const void* record, uint64_t size, const optionpair* options,
                                                uint32_t count) {
  using vrek::testing::failures::records_are_graphs;
  using vrek::testing::failures::records_read;
  if (!records_are_graphs) return __real_velkor_nn_init_apirec(env, graph, id, record, size, options, count);
  const auto* const bytes = static_cast<const uint8_t*>(record);
  const std::vector<uint8_t>& kept = records_read.emplace_back(bytes, bytes + size);
  return velkor_nn_deserialize_graph(env, graph, id, kept.data(), kept.size(), options, count, nullptr, 0);
}

namespace vrek::testing::failures {

std::vector<Change> Subjects::changes() {
  std::vector<Change> changes = {
      {"velkor_nn_open", [this] { return velkor_nn_open(nullptr, &opened_); },
       [this] {
         VelkorNNGraph* graph = nullptr;
         std::string wrong;
         if (velkor_nn_deserialize_graph(opened_, &graph, 0, adder_blob_.data(), adder_blob_.size(), nullptr, 0,
                                         nullptr, 0) != 0) {
           wrong = "a graph does not load in it";
         } else {
           wrong = executes(opened_, graph, 1);
           velkor_nn_delete(opened_, graph);
         }
         if (velkor_nn_close(opened_) != 0) wrong += "; it does not close";
         return wrong;
       }},
      {"velkor_nn_deserialize_graph",
       [this] {
         return velkor_nn_deserialize_graph(env_, &loaded_, 0, adder_blob_.data(), adder_blob_.size(), nullptr, 0,
                                            nullptr, 0);
       },
       [this] {
         const std::string wrong = executes(env_, loaded_, 1);
         return velkor_nn_delete(env_, loaded_) == 0 ? wrong : wrong + "; it is not deleted";
       }},
      {"gpe_deserialize_graph",
       [this] {
         loaded_intermediate_.assign(program_.buffer_size, 0);
         return gpe_deserialize_graph(env_, &loaded_, 0, program_.blob.data(), program_.blob.size(), nullptr, 0,
                                      nullptr, 0, loaded_intermediate_.data());
       },
       [this] {
         const std::string wrong = executes_program(loaded_);
         return gpe_delete(env_, loaded_) == 0 ? wrong : wrong + "; it is not deleted";
       }},
      {"gpe_aux_graph_deserialize",
       [this] { return gpe_aux_graph_deserialize(env_, aux_blob_.data(), aux_blob_.size(), &aux_); },
       [this] {
         const ByteVector inputs = write_aux_inputs({{0, 1, 2, 3}, {0, 1, 2, 3}});
         ByteVector output(8);
         const uint64_t sizes[] = {4, 4};
         const int32_t status =
             gpe_aux_graph_execute(env_, aux_, inputs.data(), inputs.size(), output.data(), output.size(), sizes, 2);
         gpe_delete_aux_graphs(env_, nullptr, aux_);
         if (status != 0) return "they answer " + std::to_string(status);
         return output == ByteVector{1, 2, 3, 4, 10, 11, 12, 13} ? std::string() : "they add wrong";
       }},
      {"contextCreateFromBinary", [this] { return static_cast<int64_t>(client_.load(binary_, "network")); },
       [this] {
         std::array<uint8_t, 4> in{0, 1, 2, 3}, out{};
         ClientTensor input{VREK_DATATYPE_UFIXED_POINT_8, {1, 1, 1, 4}, std::as_writable_bytes(std::span(in))};
         ClientTensor output{VREK_DATATYPE_UFIXED_POINT_8, {1, 1, 1, 4}, std::as_writable_bytes(std::span(out))};
         const Vrek_ErrorHandle_t status = client_.execute(input, output);
         client_.unload();
         if (status != 0) return "it answers " + std::to_string(status);
         return out == std::array<uint8_t, 4>{5, 6, 7, 8} ? std::string() : "it adds wrong";
       }},
      {"the transport's context load",
       [this] {
         return int64_t{
             host::ContextRequest{.contextId = 3, .metadata = metadata_, .graphs = {{1, adder_blob_}}}.load()};
       },
       [] {
         const int64_t added = host::amountAdded({.contextId = 3, .graphId = 1});
         const uint32_t freed = host::freeContext(3, {1});
         if (added != 1) return "it adds " + std::to_string(added);
         return freed == 0 ? std::string() : "it is not freed";
       }},
      {"the transport's graph load",
       [this] { return int64_t{host::GraphRequest{.contextId = 4, .blob = adder_blob_}.load()}; },
       [] {
         const int64_t added = host::amountAdded({.contextId = 4, .graphId = 1});
         const uint32_t freed = host::freeContext(4, {1});
         if (added != 1) return "it adds " + std::to_string(added);
         return freed == 0 ? std::string() : "it is not freed";
       }},
      running_queued({"velkor_nn_execute",
                      [this] {
                        io_ = adder_io();
                        return velkor_nn_execute(env_, graph_, io_.inputs.data(), 1, io_.outputs.data(), 1);
                      },
                      [this] { return adds(io_, 1); }}),
      {"gpe_execute_novalidate",
       [this] {
         io_ = adder_io();
         return gpe_execute_novalidate(env_, program_handle_, io_.inputs.data(), 1, io_.outputs.data(), 1);
       },
       [this] { return adds(io_, 111); }},
      running_queued(tagged("velkor_nn_execute_graph",
                            [this](const velkor_nn_tagged_arg_t* args, int32_t count) {
                              return velkor_nn_execute_graph(env_, graph_, args, count);
                            })),
      running_queued(tagged("velkor_nn_execute_graph_no_validate",
                            [this](const velkor_nn_tagged_arg_t* args, int32_t count) {
                              return velkor_nn_execute_graph_no_validate(env_, graph_, args, count);
                            })),
      running_queued(tagged("velkor_nn_execute_graph_iters",
                            [this](const velkor_nn_tagged_arg_t* args, int32_t count) {
                              uint32_t iterations = 2;
                              uint64_t microseconds = 0, cycles = 0;
                              return velkor_nn_execute_graph_iters(env_, graph_, args, count, 0, 1, &iterations,
                                                                   &microseconds, &cycles);
                            })),
      running_queued({"velkor_nn_execute_novalidate",
                      [this] {
                        io_ = adder_io();
                        return velkor_nn_execute_novalidate(env_, graph_, io_.inputs.data(), 1, io_.outputs.data(), 1);
                      },
                      [this] { return adds(io_, 1); }}),
      {"velkor_nn_apply_graph_patch",
       [this] {
         const ByteVector patch = graph_patch(2);
         return velkor_nn_apply_graph_patch(env_, patched_, patch.data(), patch.size());
       },
       [this] {
         const int64_t added = amount(velkor_nn_execute, patched_);
         const ByteVector back = graph_patch(1);
         if (velkor_nn_apply_graph_patch(env_, patched_, back.data(), back.size()) != 0)
           return std::string("it is not undone");
         return added == 2 ? std::string() : "it adds " + std::to_string(added);
       }},
      {"gpe_apply_graph_patch",
       [this] {
         const ByteVector patch = program_patch(2, 30, 200);
         return gpe_apply_graph_patch(env_, patched_program_, patch.data(), patch.size());
       },
       [this] {
         const int64_t added = amount(gpe_execute_novalidate, patched_program_);
         const ByteVector back = program_patch(1, 10, 100);
         if (gpe_apply_graph_patch(env_, patched_program_, back.data(), back.size()) != 0) {
           return std::string("it is not undone");
         }
         return added == 232 ? std::string() : "it adds " + std::to_string(added);
       }},
      {"contextFinalize", [this] { return static_cast<int64_t>(api().contextFinalize(deferred_, nullptr)); },
       [this] { return executes_context(deferred_); }, [this] { prepare_deferred(); }, [this] { free_deferred(); }},
      {"gpe_aux_graph_execute",
       [this] {
         const ByteVector inputs = write_aux_inputs({{0, 1, 2, 3}, {0, 1, 2, 3}});
         aux_output_.assign(8, 0);
         const uint64_t sizes[] = {4, 4};
         return gpe_aux_graph_execute(env_, aux_, inputs.data(), inputs.size(), aux_output_.data(), aux_output_.size(),
                                      sizes, 2);
       },
       [this] { return aux_output_ == ByteVector{1, 2, 3, 4, 10, 11, 12, 13} ? std::string() : "they add wrong"; },
       [this] { EXPECT_EQ(gpe_aux_graph_deserialize(env_, aux_blob_.data(), aux_blob_.size(), &aux_), 0); }, [] {},
       false, true},
      package_load(
          "velkor_nn_load_op_pkg",
          [this] { return velkor_nn_load_op_pkg(env_, package_name_, sizeof package_name_, EXAMPLE_PACKAGE); }),
      package_load("velkor_nn_load_op_pkg_buf",
                   [this] {
                     return velkor_nn_load_op_pkg_buf(env_, package_name_, sizeof package_name_, package_image_.data(),
                                                      package_image_.size());
                   }),
      package_load("velkor_nn_load_op_pkg_handle_out",
                   [this] {
                     void* handle = nullptr;
                     return velkor_nn_load_op_pkg_handle_out(package_name_, sizeof package_name_, EXAMPLE_PACKAGE,
                                                             &handle);
                   }),
      package_load("velkor_nn_load_op_pkg_buf_handle_out",
                   [this] {
                     void* handle = nullptr;
                     return velkor_nn_load_op_pkg_buf_handle_out(package_name_, sizeof package_name_,
                                                                 package_image_.data(), package_image_.size(), &handle);
                   }),
      // A signal that times out has a worker of its own from its creation.
      {"signalCreate",
       [this] {
         const VrekSignal_Config_t timing = {.option = VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, .timeoutUs = 1000000};
         const VrekSignal_Config_t* configs[] = {&timing, nullptr};
         return static_cast<int64_t>(api().signalCreate(backend(), configs, &signal_));
       },
       [this] { return api().signalFree(signal_) == 0 ? std::string() : "it is not freed"; }},
      {"gpe_load_apirec_and_update",
       [this] {
         records_are_graphs = true;
         const int32_t status = gpe_load_apirec_and_update(&loaded_, recorded_, nullptr, 0, env_, 0, 0);
         records_are_graphs = false;
         return int64_t{status};
       },
       [this] {
         // A new program, of the graphs of the records, and the one they were recorded from as it was.
         std::string wrong = executes_program(loaded_, 9 + 7 + 5);
         if (gpe_delete(env_, loaded_) != 0) wrong += "; it is not deleted";
         if (const std::string source = executes_program(recorded_); !source.empty()) {
           wrong += "; the program that it was rebuilt from: " + source;
         }
         return wrong;
       },
       [this] { prepare_recorded(); }, [this] { free_recorded(); }},
  };
  // Doors that ask the platform for nothing that it can refuse: they run once, and are checked as the others are.
  std::vector<Change> unasked = {
      {"gpe_init", [this] { return gpe_init(env_, &loaded_, 0, nullptr, 0, 0, 1); },
       [this] { return gpe_delete(env_, loaded_) == 0 ? std::string() : "it is not deleted"; }},
      {"velkor_nn_register_op_pkg",
       [this] {
         opened_package_ = dlopen(EXAMPLE_PACKAGE, RTLD_NOW | RTLD_LOCAL);
         const int32_t status = velkor_nn_register_op_pkg(opened_package_);
         if (status != 0) dlclose(opened_package_);
         return status;
       },
       [this] {
         uint32_t registered = 2;
         velkor_nn_query_op(0, "example::square", &registered);
         std::string wrong = registered == 1 ? "" : "its op is not registered";
         if (velkor_nn_unload_op_pkg(0, "example") != 0) wrong += "; it does not unload";
         velkor_nn_clear_pkg_ops_in_op_maps();
         dlclose(opened_package_);
         return wrong;
       }},
      {"memRegister",
       [this] {
         VrekDaxelMem_Descriptor_t custom = {VREK_DAXEL_MEM_SPILL_FILL, sizeof external_, external_};
         const Vrek_MemDescriptor_t descriptor = {.memType = VREK_MEM_TYPE_CUSTOM, .customInfo = &custom};
         return static_cast<int64_t>(api().memRegister(deferred_, &descriptor, 1, &memory_));
       },
       [this] {
         if (api().contextFinalize(deferred_, nullptr) != 0) return std::string("the context does not finalize");
         std::string wrong = executes_context(deferred_);
         if (api().memDeRegister(&memory_, 1) != 0) wrong += "; it is not deregistered";
         return wrong;
       },
       [this] { prepare_deferred(); }, [this] { free_deferred(); }},
      // Only the first graph that votes for the matrix unit's power starts a thread, and here others vote.
      {"velkor_nn_init", [this] { return velkor_nn_init(env_, &loaded_, 0, nullptr, 0); },
       [this] { return velkor_nn_delete(env_, loaded_) == 0 ? std::string() : "it is not deleted"; }},
      backend_package("backendRegisterOpPackage",
                      [this] {
                        return static_cast<int64_t>(
                            api().backendRegisterOpPackage(backend(), BACKEND_PACKAGE, kProvider, nullptr));
                      }),
      backend_package("backendRegisterOpPackageFromBinary",
                      [this] {
                        return static_cast<int64_t>(api().backendRegisterOpPackageFromBinary(
                            backend(), backend_package_image_.data(), backend_package_image_.size(), kProvider,
                            nullptr));
                      }),
      {"contextCreate",
       [this] { return static_cast<int64_t>(api().contextCreate(backend(), nullptr, nullptr, &created_)); },
       [this] { return api().contextFree(created_, nullptr) == 0 ? std::string() : "it is not freed"; }},
      {"profileCreate",
       [this] { return static_cast<int64_t>(api().profileCreate(backend(), VREK_PROFILE_LEVEL_BASIC, &profile_)); },
       [this] { return api().profileFree(profile_) == 0 ? std::string() : "it is not freed"; }},
      {"logCreate", [this] { return static_cast<int64_t>(api().logCreate(nullptr, VREK_LOG_LEVEL_ERROR, &log_)); },
       [this] { return api().logFree(log_) == 0 ? std::string() : "it is not freed"; }},
      {"deviceCreate", [this] { return static_cast<int64_t>(api().deviceCreate(nullptr, nullptr, &device_)); },
       [this] { return api().deviceFree(device_) == 0 ? std::string() : "it is not freed"; }},
      {"backendCreate", [this] { return static_cast<int64_t>(api().backendCreate(nullptr, nullptr, &backend_made_)); },
       [this] { return api().backendFree(backend_made_) == 0 ? std::string() : "it is not freed"; }},
      {"createPowerConfigId", [this] { return static_cast<int64_t>(perf().createPowerConfigId(0, 0, &power_id_)); },
       [this] { return perf().destroyPowerConfigId(power_id_) == 0 ? std::string() : "it is not destroyed"; }},
      // This platform composes no graph, so these refuse whatever they are given.
      refusal("graphCreate",
              [this] { return static_cast<int64_t>(api().graphCreate(client_.context(), "g", nullptr, &composed_)); }),
      refusal("graphCreateSubgraph",
              [this] { return static_cast<int64_t>(api().graphCreateSubgraph(client_.graph(), "s", &composed_)); }),
      refusal("tensorCreateContextTensor",
              [this] {
                Vrek_Tensor_t tensor = described();
                return static_cast<int64_t>(api().tensorCreateContextTensor(client_.context(), &tensor));
              }),
      refusal("tensorCreateGraphTensor",
              [this] {
                Vrek_Tensor_t tensor = described();
                return static_cast<int64_t>(api().tensorCreateGraphTensor(client_.graph(), &tensor));
              }),
      refusal("graphFinalize",
              [this] { return static_cast<int64_t>(api().graphFinalize(client_.graph(), nullptr, nullptr)); }),
      // Nor does it keep records of the calls that built a graph.
      {"velkor_nn_init_apirec",
       [this] { return velkor_nn_init_apirec(env_, &loaded_, 0, adder_blob_.data(), adder_blob_.size(), nullptr, 0); },
       [] { return std::string("it was done"); }, [] {}, [] {}, true},
      {"velkor_nn_init_apirec_tee", [] { return int64_t{velkor_nn_init_apirec_tee()}; },
       [] { return std::string("it was done"); }, [] {}, [] {}, true},
      {"velkor_nn_load_replacement_plan",
       [this] { return velkor_nn_load_replacement_plan(env_, patched_, adder_blob_.data(), adder_blob_.size()); },
       [] { return std::string("it was done"); }, [] {}, [] {}, true},
      // This platform signals no load, asks the client for no binary's data and creates no list of contexts.
      {"contextCreateFromBinaryWithSignal",
       [this] {
         return static_cast<int64_t>(api().contextCreateFromBinaryWithSignal(
             backend(), nullptr, nullptr, binary_.data(), binary_.size(), &created_, nullptr, nullptr));
       },
       [] { return std::string("it was done"); }, [] {}, [] {}, true},
      {"contextCreateFromBinaryWithCallback",
       [this] {
         const auto provide = [](Vrek_ContextBinaryDataRequest_t, Vrek_ContextBinaryDmaDataResponse_t*, void*) {
           return Vrek_ErrorHandle_t{VREK_SUCCESS};
         };
         const auto release = [](Vrek_ContextBinaryDmaDataMem_t, void*) { return Vrek_ErrorHandle_t{VREK_SUCCESS}; };
         const Vrek_ContextBinaryCallback_t callbacks = {VREK_CONTEXT_CALLBACK_DMA_BUFFER,
                                                         VREK_CONTEXT_CALLBACK_VERSION_1, provide, release, nullptr};
         return static_cast<int64_t>(api().contextCreateFromBinaryWithCallback(
             backend(), nullptr, nullptr, &callbacks, binary_.data(), binary_.size(), &created_, nullptr, nullptr));
       },
       [] { return std::string("it was done"); }, [] {}, [] {}, true},
      {"contextCreateFromBinaryListAsync",
       [this] {
         const VrekContext_Params_t entry = {
             .version = VREK_CONTEXT_PARAMS_VERSION_1,
             .v1 = {nullptr, binary_.data(), binary_.size(), nullptr, [](auto...) {}, nullptr}};
         const VrekContext_Params_t* entries[] = {&entry, nullptr};
         return static_cast<int64_t>(
             api().contextCreateFromBinaryListAsync(backend(), nullptr, entries, nullptr, nullptr));
       },
       [] { return std::string("it was done"); }, [] {}, [] {}, true},
  };
  for (Change& change : unasked) {
    change.asks_platform = false;
    changes.push_back(std::move(change));
  }
  return changes;
}

namespace {

TEST(Failures, AtEachPointOfTheirPlatformLeaveNothingBehind) {
  Subjects subjects;
  const uint32_t first_id = velkor_nn_get_avail_id(0, 0);
  const auto state = [&] { return subjects.state(first_id); };
  for (const Change& change : subjects.changes()) {
    SCOPED_TRACE(change.door);
    const auto expect_answer = [&](int64_t status, const char* when) {
      if (change.refused) {
        EXPECT_NE(status, 0) << when;
      } else {
        EXPECT_EQ(status, 0) << when;
      }
      return change.refused == (status != 0);
    };
    uint64_t points = 0;
    {
      const State outside = state();
      change.prepare();
      const State before = state();
      int64_t status = 0;
      {
        const sim::FailurePoint counting;
        status = watched(change.door, change.call);
        points = counting.reached();
      }
      if (!expect_answer(status, "with nothing failing")) continue;
      if (status == 0) {
        EXPECT_EQ(change.check(), "") << "with nothing failing";
      } else {
        EXPECT_EQ(state(), change.uses_up ? outside : before) << "once it was refused";
      }
      change.cleanup();
      EXPECT_EQ(state(), outside) << "once what it made has gone";
    }
    if (change.asks_platform) {
      EXPECT_GT(points, 0u) << "the platform is never asked";
    }
    for (uint64_t point = 1; point <= points; ++point) {
      const State outside = state();
      change.prepare();
      const State before = state();
      std::string failed;
      int64_t status = 0;
      {
        const sim::FailurePoint failing(point);
        status = watched(change.door, change.call);
        failed = failing.failed();
      }
      SCOPED_TRACE("failing at point " + std::to_string(point) + " of " + std::to_string(points) + ", " + failed);
      if (status == 0 && !change.refused) {
        EXPECT_EQ(change.check(), "") << "after the failure was coped with";
      } else {
        EXPECT_NE(status, 0) << "a refused door did it";
        EXPECT_EQ(state(), change.uses_up ? outside : before) << "the call answered " << status;
      }
      change.cleanup();
      EXPECT_EQ(state(), outside) << "the call answered " << status;
      change.prepare();
      ASSERT_TRUE(expect_answer(watched(change.door, change.call), "the next good call"));
      if (!change.refused) {
        EXPECT_EQ(change.check(), "") << "the next good call";
      }
      change.cleanup();
    }
  }
}

// Every door that makes, loads, patches, registers or executes, as the headers declare it, has a driver in the sweep.
TEST(Failures, SweepEveryDoorThatChangesSomething) {
  Subjects subjects;
  std::set<std::string_view> driven;
  for (const Change& change : subjects.changes()) driven.insert(change.door);
  size_t swept = 0;
  for (const declared::Door& door : declared::kDoors) {
    if (!changes_state(door.name)) continue;
    ++swept;
    EXPECT_TRUE(driven.contains(door.name)) << door.name << " has no driver";
  }
  EXPECT_GT(swept, driven.size() / 2);
}

}  // namespace
}  // namespace vrek::testing::failures
