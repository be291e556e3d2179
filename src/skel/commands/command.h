// One command of the host, as its handler sees it.
#pragma once

#include "backend/profile/profile_writer.h"
#include "backend/provider/bundle.h"
#include "formats/wire/fields.h"
#include "skel/state/host_mappings.h"

namespace vrek::daxel::skel {

struct CommandAreas {
  MutableBytes request;         // a header of 8 bytes, then the command's fields
  MutableBytes inouts;          // the profile record of a load or a free
  MutableBytes outputs;         // the response
  uint64_t requestAddress = 0;  // where the host sees the request, when it lies in a buffer of the host's
};

struct Command {
  Command(Bundle& providerBundle, const CommandAreas& commandAreas, uint64_t handle = 0)
      : bundle(providerBundle),
        areas(commandAreas),
        remoteHandle(handle),
        request(areas.request.size(), areas.request.data(), kMessageHeaderSize),
        response(areas.outputs.size(), areas.outputs.data(), 0) {
    request.setOrigin(areas.requestAddress, 0);
  }

  bool read(auto&&... fields) { return readFields(request, fields...); }
  bool respond(const auto&... fields) { return !response.isCounting() && writeFields(response, fields...); }

  // For the commands whose fields are packed, not padded to 8 bytes each.
  Bytes payload() const { return areas.request.subspan(kMessageHeaderSize); }

  Bundle& bundle;
  const CommandAreas areas;
  const uint64_t remoteHandle;
  const uint64_t startUs = getTimeUs();
  DaxelBinaryBuffer request;
  DaxelBinaryBuffer response;
  HeldBuffers buffers;  // that the request names
};

using Handler = Status (*)(Command&);

// Runs a handler on whichever road the command came. A command that fails on a field that its request does not hold,
// or whose value is out of its range, answers 1004, whatever the handler's own failure.
Status runHandler(Handler handler, Command& command);

// Logs how long a step has taken, and records it in the profile if one is asked for.
Status reportElapsedTime(VrekProfile_EventType_t event, uint64_t startUs, ProfileWriter& profile);

}  // namespace vrek::daxel::skel
