// The stand-in platform: what the runtime expects of the DSP and its operating system, on ordinary Linux.
