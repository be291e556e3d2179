// A package of C++ classes, which logs the end of each op and its own. Built with TEARDOWN_THROWS, its teardown throws
// once it has logged.
#include <oketa/op_names.h>
#include <oketa/op_package.h>
#include <velkor/log.h>

#include <stdexcept>

namespace {

class Negate final : public kivra::PackageOp {
 public:
  explicit Negate(kivra::Deserz& reader) : PackageOp(reader, 1, 1) {}
  ~Negate() override { vrekdsp_log(VELKOR_LOG_ERROR, "op destroyed\n"); }

  // Walks the output's last dimension alone, at index 0 of the other three: a 1x1x1x4 output gets
  // four negated values. The input is read at the same indices, so it must be at least as deep.
  int execute(const OketaContext*) const override {
    OketaShape shape;
    oketa_tensor_shape(&shape, output(0));
    for (uint32_t d = 0; d < shape.sizes[3]; ++d) {
      oketa_tensor_set(output(0), 4, 0, 0, 0, d, -oketa_tensor_get(input(0), 4, 0, 0, 0, d));
    }
    return 0;
  }
};

}  // namespace

int op_pkg_init(op_pkg_info& info) {
  // Static, since the map below keeps its address after this function returns.
  static kivra::PackageOpList ops;
  ops.push_back(kivra::declare_package_op<Negate>(kivra::combine_pkg_op_name("classes", "Negate"), "Negate@ff*2"));
  // Each departs from the form package::op: no package, a second separator, an empty package, an
  // empty op, a third colon.
  for (const char* misnamed : {"Negate", "classes::a::Negate", "::Negate", "classes::", "classes:::N"}) {
    ops.push_back(kivra::declare_package_op<Negate>(misnamed, "Misnamed@ff*2"));
  }
  kivra::get_pkg_op_tmp_map()["classes"] = &ops;
  kivra::register_op(kivra::make_opname("Negate", "classes"), kivra::op_factory_generate, true);

  info.name = "classes";
  info.teardown = [] {
    vrekdsp_log(VELKOR_LOG_ERROR, "torn down\n");
#ifdef TEARDOWN_THROWS
    throw std::runtime_error("the teardown failed");
#endif
  };
  return 0;
}
