// quelvar_sdk.fast.train.deepspeed: the built-in DeepSpeed configuration.
//
// The configuration is carried as JSON text and parsed once at import, so the
// key order and value types are exactly those of the text: "auto" stays a
// text, true and false are flags, and the bucket size 2e8 is a real number.
#include "qv/binding.hpp"

namespace {

namespace py = pybind11;

constexpr const char *deepspeed_config_text = R"json(
{
    "bf16": {
        "enabled": "auto"
    },
    "fp16": {
        "enabled": "auto",
        "loss_scale": 0,
        "loss_scale_window": 1000,
        "initial_scale_power": 16,
        "hysteresis": 2,
        "min_loss_scale": 1
    },
    "optimizer": {
        "type": "AdamW",
        "params": {
            "lr": "auto",
            "weight_decay": "auto",
            "torch_adam": true,
            "adam_w_mode": true
        }
    },
    "scheduler": {
        "type": "WarmupDecayLR",
        "params": {
            "warmup_min_lr": "auto",
            "warmup_max_lr": "auto",
            "warmup_num_steps": "auto",
            "total_num_steps": "auto"
        }
    },
    "zero_optimization": {
        "stage": 1,
        "allgather_partitions": true,
        "allgather_bucket_size": 2e8,
        "overlap_comm": true,
        "reduce_scatter": false,
        "reduce_bucket_size": "auto",
        "contiguous_gradients": true
    },
    "gradient_accumulation_steps": "auto",
    "gradient_clipping": "auto",
    "steps_per_print": 2000,
    "train_batch_size": "auto",
    "train_micro_batch_size_per_gpu": "auto",
    "wall_clock_breakdown": false
}
)json";

}  // namespace

QV_MODULE(deepspeed) {
    m.doc("The built-in DeepSpeed configuration.\n"
          "\n"
          "deepspeed1 is the configuration, parsed once at import from its JSON text, so\n"
          "key order and value types are those of the text: \"auto\" stays a text, true and\n"
          "false are flags, and the bucket size 2e8 is a real number.");
    py::object json = m.import("json");
    py::object text = py::str(deepspeed_config_text).attr("strip")();
    m.bind("deepspeed1", json.attr("loads")(text));
}
