// A package whose own code calls the runtime back: its constructor lists the packages, its initialization loads the
// example package, and its teardown unloads that again.
#include <oketa/op_package.h>
#include <velkor/velkor_nn.h>

namespace {

class Double final : public kivra::PackageOp {
 public:
  explicit Double(kivra::Deserz& reader) : PackageOp(reader, 1, 1) {}

  int execute(const OketaContext*) const override {
    OketaShape shape;
    oketa_tensor_shape(&shape, output(0));
    for (uint32_t d = 0; d < shape.sizes[3]; ++d) {
      oketa_tensor_set(output(0), 4, 0, 0, 0, d, 2 * oketa_tensor_get(input(0), 4, 0, 0, 0, d));
    }
    return 0;
  }
};

__attribute__((constructor)) void count_packages() {
  uint32_t count = 0;
  velkor_nn_get_trace_oppkg_info_size(0, &count);
}

}  // namespace

int op_pkg_init(op_pkg_info& info) {
  // Declared before the other package loads, which must leave this declaration alone.
  static kivra::PackageOpList ops;
  ops.push_back(kivra::declare_package_op<Double>("nesting::Double", "Double@ff*2"));
  kivra::get_pkg_op_tmp_map()["nesting"] = &ops;

  char name[32];
  info.name = velkor_nn_load_op_pkg(0, name, sizeof name, INNER_PACKAGE) == 0 ? "nesting" : nullptr;
  info.teardown = [] { velkor_nn_unload_op_pkg(0, "example"); };
  return 0;
}
