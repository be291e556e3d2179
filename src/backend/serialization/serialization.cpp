#include "backend/serialization/serialization.h"

#include "backend/router/context_blobs.h"
#include "backend/router/router.h"
#include "backend/serialization/binary_info.h"
#include "backend/serialization/blob_writer.h"
#include "backend/serialization/container_records.h"

namespace vrek::daxel {
namespace {

constexpr Status kInvalidHandle = VREK_CONTEXT_ERROR_INVALID_HANDLE;
constexpr Status kInvalidArgument = VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
constexpr Status kWriteFailed = VREK_CONTEXT_ERROR_GET_BINARY_FAILED;
constexpr const char* kNotWrittenAgain = "Attempting to create context binary from a de-serialized context is illegal.";

// One binary on its way out. Each of the three public steps is a whole serialization.
class Serialization {
 public:
  Serialization(Bundle& bundle, DaxelContext& context) : bundle_(bundle), context_(context) {}

  Status measure(uint64_t& size) {
    if (const Status status = describe(nullptr)) return status;
    if (const Status status = layOutBinary()) return status;
    API_VERBOSE("Determining serialization size.\n");
    size = totalSize_;
    return VREK_SUCCESS;
  }

  Status writeTo(MutableBytes buffer, uint64_t& written) {
    if (const Status status = assemble(nullptr)) return status;
    API_VERBOSE("Creating serialization.\n");
    if (totalSize_ > buffer.size()) {
      return API_FAIL(kWriteFailed,
                      "Context binary buffer size provided is insufficient.\nPlease allocate larger memory. Please use "
                      "VrekContext_getBinarySize to get accurate size needed\n");
    }
    if (const Status status = writeBinary(buffer, written)) return status;
    if (written != buffer.size()) {
      return API_FAIL(kWriteFailed, "Context was changed from when binary size was obtained.\n");
    }
    clearSerializationState(context_);
    return VREK_SUCCESS;
  }

  Status addTo(ContainerRecords& container) {
    if (const Status status = assemble(&container)) return status;
    API_VERBOSE("Orxen PATH\n");
    std::vector<uint8_t> binary(totalSize_);
    uint64_t written = 0;
    if (writeBinary(binary, written)) return kWriteFailed;
    if (const Status status = container.addCache(binary, info_.record.socModel, blob_.sharedWeightNames)) return status;
    clearSerializationState(context_);
    return VREK_SUCCESS;
  }

 private:
  Status describe(ContainerRecords* container) {
    const uint32_t version = bundle_.backends.findBackend(context_.backendHandle)->binaryInfoVersion;
    if (version == VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3) {
      context_.ramUsage.lock()->serializationMode = kFullRamUsageSummary;
    } else if (version != VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1) {
      return API_FAIL(kInvalidArgument, "Invalid context binary info version settings passed.\n");
    }
    if (const Status status = contextPrepareForSerialization(bundle_, context_, container, prepared_)) {
      return API_FAIL(status, "Context prepare for serialization failed\n");
    }
    const Status status = prepareContextBinaryInfo(bundle_, context_, *prepared_, version, info_);
    if (status) API_ERROR("Get context binary info failed\n");
    return status;
  }

  Status assemble(ContainerRecords* container) {
    if (const Status status = describe(container)) return status;
    if (const Status status = allocateContextBlob(prepared_->blobSize, blob_.bytes)) {
      return API_FAIL(status, "Failed to alloc context blob.\n");
    }
    if (contextWriteSerializedBinary(bundle_, context_, *prepared_, container, blob_)) {
      return API_FAIL(kWriteFailed, "Get context blob failed.\n");
    }
    if (const Status status = completeContextBinaryInfo(bundle_, context_, *prepared_, info_.record)) return status;
    return layOutBinary();
  }

  // Where no blob has been written, its size is enough.
  Status layOutBinary() {
    if (const Status status = serializer_.setContextBlobAlignment(blob::kContextBlobAlignment)) {
      return API_FAIL(status, "Serializer failed to set context blob alignment.\n");
    }
    if (const Status status = serializer_.setContextBinaryInfo(info_.record)) {
      return API_FAIL(status, "Serializer failed to set context binary info.\n");
    }
    if (const Status status = blob_.bytes.empty() ? serializer_.setContextBlobSize(prepared_->blobSize)
                                                  : setContextBlob(serializer_, blob_.bytes)) {
      return API_FAIL(status, "Failed to set context blob.\n");
    }
    if (const Status status = serializer_.serializeContextBinaryInfo(totalSize_)) {
      return API_FAIL(status, "Context binary size calculation failed\n");
    }
    API_VERBOSE("Serialized context binary information.\n");
    API_VERBOSE("Daxel context blob size: %" PRIu64 ", total context bin size: %" PRIu64 "\n", prepared_->blobSize,
                totalSize_);
    return VREK_SUCCESS;
  }

  Status writeBinary(MutableBytes buffer, uint64_t& written) {
    const Status status = serializer_.writeContextBinary(buffer, written);
    if (status) API_ERROR("Context binary info serialization failed.\n");
    return status;
  }

  Bundle& bundle_;
  DaxelContext& context_;
  std::shared_ptr<const PreparedContext> prepared_;
  OwnedBinaryInfo info_;
  WrittenBlob blob_;
  ContextBinarySerializer serializer_;
  uint64_t totalSize_ = 0;
};

// Runs `body(context)` as a call that the frees of the context and of its backend wait for.
template <typename Body>
Status runOnContext(Bundle& bundle, uint32_t handle, const Body& body) {
  if (handle == 0) return API_FAIL(kInvalidHandle, "vrekContext is nullptr\n");
  const auto context = bundle.contexts.get(handle);
  if (!context) return API_FAIL(kInvalidHandle, "Context doesn't exist\n");
  const BackendCall call(bundle.backends, context->backendHandle);
  const UseGate::Use use = context->beginUse();
  if (call.status() || !use) return kInvalidHandle;
  // What it reads of the configuration is of one change, and what it keeps for a later call too.
  const StepTurn::Taken reading = context->configuration.take();
  return reading ? body(*context) : context->configuration.refuse(handle);
}

Status checkValid(const DaxelContext& context) {
  if (!context.getInvalidFlag()) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION, "context %u is invalid\n", context.handle);
}

// `refusal` is the line for a context that came from a binary.
template <typename Step>
Status serializeContextBinary(Bundle& bundle, DaxelContext& context, const char* refusal, const Step& step) {
  if (context.settings.get(ContextDaxelSettings::kFromBinary)) {
    return API_FAIL(VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED, "%s\n", refusal);
  }
  Status status = VREK_CONTEXT_ERROR_GET_BINARY_SIZE_FAILED;
  try {
    Serialization serialization(bundle, context);
    status = step(serialization);
  } catch (const std::exception& error) {
    API_ERROR("Exception in getting context binary size %s\n", error.what());
  }
  if (status) API_ERROR("Failed to get serialized binary\n");
  return status;
}

Status addWithSystemLibrary(Bundle& bundle, DaxelContext& context, Vrek_Handle_t container) {
  SystemInterface* system = nullptr;
  if (bundle.router->getSystemInterface(system)) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "could not find Vrek System interface\n");
  }
  if (!system) return API_FAIL(VREK_COMMON_ERROR_GENERAL, "SystemLibLoaded not initialized successfully\n");
  if (const Status status = checkValid(context)) return status;

  ContainerRecords records(*system, container);
  return serializeContextBinary(bundle, context, kNotWrittenAgain,
                                [&](Serialization& serialization) { return serialization.addTo(records); });
}

}  // namespace

Status contextGetBinarySize(Bundle& bundle, uint32_t contextHandle, uint64_t* size) {
  return runOnContext(bundle, contextHandle, [&](DaxelContext& context) {
    if (const Status status = checkValid(context)) return status;
    if (!size) return API_FAIL(kInvalidArgument, "NULL binary buffer size pointer.\n");
    return serializeContextBinary(bundle, context, "Querying binary size after de-serializing binary is illegal.",
                                  [&](Serialization& serialization) { return serialization.measure(*size); });
  });
}

Status contextGetBinary(Bundle& bundle, uint32_t contextHandle, void* buffer, uint64_t capacity, uint64_t* written) {
  return runOnContext(bundle, contextHandle, [&](DaxelContext& context) {
    if (const Status status = checkValid(context)) return status;
    if (!buffer || capacity == 0 || !written) return API_FAIL(kInvalidArgument, "Invalid argument(s) to get binary\n");
    const MutableBytes bytes(static_cast<uint8_t*>(buffer), capacity);
    return serializeContextBinary(bundle, context, kNotWrittenAgain,
                                  [&](Serialization& serialization) { return serialization.writeTo(bytes, *written); });
  });
}

Status contextAddToOrxen(Bundle& bundle, uint32_t contextHandle, Vrek_Handle_t container) {
  if (contextHandle != 0 && !container) return API_FAIL(kInvalidHandle, "orxenHandle is nullptr\n");
  return runOnContext(bundle, contextHandle, [&](DaxelContext& context) {
    if (bundle.router->runHook(Hook::LoadSystemLibrary)) {
      return API_FAIL(VREK_COMMON_ERROR_GENERAL, "System Lib can not be loaded\n");
    }
    Status status = addWithSystemLibrary(bundle, context, container);
    if (const Status failure = bundle.router->runHook(Hook::UnloadSystemLibrary)) {
      keepFirst(status, API_FAIL(failure, "Failed to unload System lib\n"));
    }
    return status;
  });
}

}  // namespace vrek::daxel
