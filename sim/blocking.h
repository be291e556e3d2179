// The mark of each function of the platform that can block its caller, or that is one turn of a spin. In the library
// only its wait primitives call them, each as a ranked wait; the wait check takes the list of them from these marks.
#pragma once

#define VELKOR_BLOCKING
