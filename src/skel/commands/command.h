// One command of the host, as its handler sees it.
#pragma once

#include "backend/profile/flat_writers.h"
#include "backend/provider/bundle.h"
#include "formats/wire/fields.h"
#include "formats/wire/host_words.h"
#include "skel/state/host_mappings.h"

namespace vrek::daxel::skel {

// The in/out area's profile record as a road has read it, where it had to read it to find the area's extent: how the
// read went, and what it found.
struct ReadProfile {
  Status status = VREK_SUCCESS;
  FlatProfile profile;
};

struct CommandAreas {
  MutableBytes request;                     // a header of 8 bytes, then the command's fields
  MutableBytes inouts;                      // the profile record of a load or a free
  MutableBytes outputs;                     // the response
  uint64_t requestAddress = 0;              // where the host sees the request, when it lies in a buffer of the host's
  uint64_t inoutsAddress = 0;               // and the in/out area; for one that a call holds, where the call holds it
  const ReadProfile* inoutsRead = nullptr;  // the in/out area's record, where the road has read it already
};

// The request's bytes are the handler's only through the field reader: `request`, for fields of 8 bytes each, and
// `payload`, for the commands that pack theirs; so are those of the in/out area.
struct Command {
  Command(Bundle& providerBundle, const CommandAreas& commandAreas, uint64_t handle = 0)
      : bundle(providerBundle),
        inouts(commandAreas.inouts, commandAreas.inoutsAddress),
        inoutsRead(commandAreas.inoutsRead),
        outputs(commandAreas.outputs),
        remoteHandle(handle),
        request(commandAreas.request.size(), commandAreas.request.data(), kMessageHeaderSize),
        response(outputs.size(), outputs.data(), 0),
        payload_(commandAreas.request.size() > kMessageHeaderSize ? commandAreas.request.subspan(kMessageHeaderSize)
                                                                  : MutableBytes(),
                 commandAreas.requestAddress, kMessageHeaderSize) {
    request.setOrigin(commandAreas.requestAddress, 0);
  }

  bool read(auto&&... fields) { return readFields(request, fields...); }
  // Starts `writer` on the in/out area's profile record, which is read here, once, unless the road has read it.
  Status attachProfile(FlatDataWriter& writer) const;
  bool respond(const auto&... fields) { return !response.isCounting() && writeFields(response, fields...); }

  // For the commands whose fields are packed, not padded to 8 bytes each.
  const HostWords& payload() const { return payload_; }

  Bundle& bundle;
  const HostWords inouts;               // the profile record of a load or a free
  const ReadProfile* const inoutsRead;  // that record, where the road has read it already
  const MutableBytes outputs;           // the response
  const uint64_t remoteHandle;
  const uint64_t startUs = getTimeUs();
  DaxelBinaryBuffer request;
  DaxelBinaryBuffer response;
  HeldBuffers buffers;  // that the request names

 private:
  HostWords payload_;
};

using Handler = Status (*)(Command&);

// Runs a handler on whichever road the command came. A command that fails on a field that its request does not hold,
// or whose value is out of its range, answers 1004, whatever the handler's own failure.
Status runHandler(Handler handler, Command& command);

// Logs how long a step has taken, and records it in the profile if one is asked for.
Status reportElapsedTime(VrekProfile_EventType_t event, uint64_t startUs, ProfileWriter& profile);

}  // namespace vrek::daxel::skel
