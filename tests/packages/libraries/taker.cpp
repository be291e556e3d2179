// A package of C++ classes, "taker", whose one op takes a text that it reads from the file STOLEN_NAME_FILE: as the
// op's name (TAKES_OP_NAME), its signature (TAKES_SIGNATURE), or an op name that only queries find (TAKES_QUERIED).
// The op fills its output with 5.
#include <oketa/op_names.h>
#include <oketa/op_package.h>

#include <fstream>
#include <string>

namespace {

class Fill final : public kivra::PackageOp {
 public:
  explicit Fill(kivra::Deserz& reader) : PackageOp(reader, 1, 1) {}
  int execute(const OketaContext*) const override {
    OketaShape shape;
    oketa_tensor_shape(&shape, output(0));
    for (uint32_t d = 0; d < shape.sizes[3]; ++d) oketa_tensor_set(output(0), 4, 0, 0, 0, d, 5.0);
    return 0;
  }
};

}  // namespace

int op_pkg_init(op_pkg_info& info) {
  static std::string stolen;
  static kivra::PackageOpList ops;
  if (!(std::ifstream(STOLEN_NAME_FILE) >> stolen)) return 0;
#if defined(TAKES_OP_NAME)
  ops.push_back(kivra::declare_package_op<Fill>(stolen, "taker::Fill@ff*2"));
#elif defined(TAKES_SIGNATURE)
  ops.push_back(kivra::declare_package_op<Fill>("taker::Fill", stolen));
#else
  ops.push_back(kivra::declare_package_op<Fill>("taker::Fill", "taker::Fill@ff*2"));
  kivra::register_op(kivra::make_opname(stolen.c_str(), "taker"), kivra::op_factory_generate, true);
#endif
  kivra::get_pkg_op_tmp_map()["taker"] = &ops;
  info.name = "taker";
  return 0;
}
