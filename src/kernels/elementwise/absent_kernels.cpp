// Entries for units and architectures that this build does not drive. They are exported so that whatever names them
// still loads, and they return at once.

namespace kivra {
extern "C" {

void addsub_relu_fp16_crouton_gen6() {}
void fennor_swish_u16_crouton() {}
void fennor_swiglu_u16_crouton() {}
void fennor_instancenorm_q16_normalize() {}
void fennor_layernorm_q16_normalize() {}
void fennor_softmax_b_approx_crouton() {}
void fennor_maskedsoftmax_b_approx_crouton() {}

}  // extern "C"
}  // namespace kivra
