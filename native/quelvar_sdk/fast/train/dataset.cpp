// quelvar_sdk.fast.train.dataset: training data.
//
// Turns a saved chat dataset and its recipe's preprocessing function into
// chat-template prompts (with images for vision-language models) and collates
// them into batches whose labels train only on what follows the first response
// template. In evaluation mode the collator writes each sample's dataset index
// into the first label position, where evaluation reads it back.
#include "qv/binding.hpp"
#include "quelvar_sdk/fast/train/completion_labels.hpp"
#include "quelvar_sdk/fast/train/recipe_files.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using qv::Call;

/// What the module fixes when its body runs.
struct DatasetState {
    /// Whether `assert` statements run: they do unless the interpreter was
    /// started with -O. Read at import, as compiled Python code has it fixed.
    bool assertions_enabled = true;
};

bool assertions_enabled(const Call &call) { return call.state<DatasetState>().assertions_enabled; }

// Raises AssertionError(message) when assertions run and `condition` is false.
void check(const Call &call, bool condition, const std::string &message) {
    if (assertions_enabled(call) && !condition) qv::raise(PyExc_AssertionError, message);
}

// `key in mapping` for a key written as C++ text.
bool contains(py::handle mapping, const char *key) { return qv::contains(mapping, py::str(key)); }

// Raises AssertionError(prefix + str(values)) when assertions run and `key` is
// missing; the values are rendered only then, as an assert's message is.
void check_key(const Call &call, py::handle values, const char *key, const char *prefix) {
    if (assertions_enabled(call) && !contains(values, key)) qv::raise(PyExc_AssertionError, prefix + qv::text_of(values));
}

using qv::delete_item;
using qv::truth;

py::object item(py::handle mapping, py::handle key) { return qv::get_item(mapping, key); }

// ---------------------------------------------------------------------------
// Processor kind and batch encoders

py::object detect_processor_type(Call &call) {
    return py::str(qv::is_instance(call[0], call.global("Qwen2_5_VLProcessor")) ? "qwen2_5_vl" : "default");
}

py::object get_encoder(Call &call) {
    py::handle processor = call[0];
    if (processor.is_none()) return call.global("default_encoder");
    return call.global(qv::is_instance(processor, call.global("Qwen2_5_VLProcessor")) ? "qwen_vl_encoder"
                                                                                       : "default_image_encoder");
}

py::object default_encoder(Call &call) {
    py::handle tokenizer = call[0];
    py::handle processor = call[1];
    py::handle values = call[2];
    if (assertions_enabled(call) && !processor.is_none())
        qv::raise(PyExc_AssertionError, "Processor is not supported for default encoder: " + qv::text_of(processor));
    check_key(call, values, "prompt", "Prompts are not found in the values: ");
    return tokenizer(item(values, py::str("prompt")), py::arg("return_tensors") = "pt",
                     py::arg("max_length") = tokenizer.attr("model_max_length"), py::arg("truncation") = true,
                     py::arg("padding") = true);
}

// Every image of the batch in sample order, without the None entries.
py::list flatten_images(py::handle per_sample_images) {
    py::list images;
    for (py::handle sample_images : per_sample_images) {
        for (py::handle image : sample_images) {
            if (!image.is_none()) images.append(image);
        }
    }
    return images;
}

// The shared first steps of the two image encoders: checks, then one processor call.
py::object encode_with_processor(Call &call, const char *missing_processor_message) {
    py::handle tokenizer = call[0];
    py::handle processor = call[1];
    py::handle values = call[2];
    check(call, !processor.is_none(), missing_processor_message);
    check_key(call, values, "images", "Images are not found in the values: ");
    check_key(call, values, "prompt", "Prompts are not found in the values: ");
    py::list images = flatten_images(item(values, py::str("images")));
    return processor(py::arg("text") = item(values, py::str("prompt")), py::arg("images") = images,
                     py::arg("return_tensors") = "pt", py::arg("max_length") = tokenizer.attr("model_max_length"),
                     py::arg("truncation") = true, py::arg("padding") = true);
}

py::object default_image_encoder(Call &call) {
    py::object batch = encode_with_processor(call, "Processor is required for default image encoder");
    // Processors that tile images return one extra leading dimension for the batch of one.
    if (contains(batch, "pixel_values")) {
        py::object pixel_values = item(batch, py::str("pixel_values"));
        if (py::cast<long long>(pixel_values.attr("dim")()) > 5) {
            batch[py::str("pixel_values")] = pixel_values.attr("squeeze")(0);
            batch[py::str("image_sizes")] = item(batch, py::str("image_sizes")).attr("squeeze")(0);
        }
    }
    return batch;
}

py::object qwen_vl_encoder(Call &call) { return encode_with_processor(call, "Processor is required for qwen vl encoder"); }

// ---------------------------------------------------------------------------
// QuelvarDataset

py::object dataset_init(Call &call) {
    py::handle self = call[0];
    py::handle data = call[1];
    py::handle is_test = call[5];
    py::handle max_eval_samples = call[6];
    self.attr("data") = data;
    py::object num_samples = py::int_(py::len(data));
    self.attr("num_samples") = num_samples;
    self.attr("tokenizer") = call[2];
    self.attr("processor") = call[4];
    self.attr("preprocessor") = call[3];
    self.attr("eval_mode") = call[7];
    self.attr("print_eos_warning") = py::bool_(true);
    if (!max_eval_samples.is_none() && truth(is_test)) {
        if (qv::compare(num_samples, max_eval_samples, Py_GT)) self.attr("num_samples") = max_eval_samples;
    }
    return py::none();
}

py::object dataset_len(Call &call) { return call[0].attr("num_samples"); }

// The row's chat sample and its message list: fresh {"role", "content"} mappings.
std::pair<py::object, py::list> chat_messages(py::handle self, py::handle idx) {
    py::object row = item(self.attr("data"), idx);
    py::object chat_sample = self.attr("preprocessor")(row);
    py::list messages;
    for (py::handle message : chat_sample.attr("messages")) {
        py::dict entry;
        entry["role"] = message.attr("role").attr("value");
        entry["content"] = message.attr("content");
        messages.append(entry);
    }
    return {std::move(chat_sample), std::move(messages)};
}

bool is_qwen_processor(Call &call, py::handle processor) {
    py::object kind = call.global("detect_processor_type")(processor);
    return kind.equal(py::str("qwen2_5_vl"));
}

py::object render(py::handle templater, py::handle messages, bool add_generation_prompt) {
    return templater.attr("apply_chat_template")(messages, py::arg("tokenize") = false,
                                                 py::arg("add_generation_prompt") = add_generation_prompt);
}

py::object dataset_getitem(Call &call) {
    py::handle self = call[0];
    py::handle idx = call[1];
    auto [chat_sample, messages] = chat_messages(self, idx);
    py::object images = chat_sample.attr("images");
    py::object processor = self.attr("processor");
    py::object tokenizer = self.attr("tokenizer");
    py::object eval_mode = self.attr("eval_mode");
    py::object prompt;

    if (truth(eval_mode)) {
        // The model is to produce the last turn, so the prompt stops before it.
        py::list shortened = messages[py::slice(0, -1, 1)];
        py::object placed = shortened;
        if (truth(processor)) placed = self.attr("add_image_placeholder")(shortened, images);
        py::object formatted = self.attr("format_messages_for_template")(placed);
        prompt = render(tokenizer, formatted, true);
    } else {
        py::object placed = messages;
        if (truth(processor)) placed = self.attr("add_image_placeholder")(messages, images);
        py::object formatted = self.attr("format_messages_for_template")(placed);
        prompt = render(is_qwen_processor(call, processor) ? py::handle(processor) : py::handle(tokenizer),
                        formatted, false);
        py::object eos_token = tokenizer.attr("eos_token");
        if (!eos_token.is_none() && !truth(prompt.attr("strip")().attr("endswith")(eos_token))) {
            prompt = prompt + eos_token;
            if (truth(self.attr("print_eos_warning"))) self.attr("print_eos_warning") = py::bool_(false);
        }
    }

    py::dict sample;
    sample["prompt"] = prompt;
    sample["images"] = images;
    sample["idx"] = idx;
    sample["eval_mode"] = eval_mode;
    return sample;
}

py::object get_sample_by_index(Call &call) {
    py::handle self = call[0];
    py::handle idx = call[1];
    auto [chat_sample, messages] = chat_messages(self, idx);
    py::object images = chat_sample.attr("images");
    py::object processor = self.attr("processor");
    py::object tokenizer = self.attr("tokenizer");

    py::object full = messages;
    if (truth(processor)) full = self.attr("add_image_placeholder")(messages, images);
    py::object all_but_last = full[py::slice(0, -1, 1)];
    py::object formatted = self.attr("format_messages_for_template")(all_but_last);
    py::object prompt = render(tokenizer, formatted, true);

    py::object encoded;
    if (truth(processor)) {
        encoded = processor(py::arg("text") = prompt, py::arg("images") = images, py::arg("return_tensors") = "pt",
                            py::arg("max_length") = tokenizer.attr("model_max_length"), py::arg("truncation") = true);
    } else {
        encoded = tokenizer(prompt, py::arg("return_tensors") = "pt",
                            py::arg("max_length") = tokenizer.attr("model_max_length"), py::arg("truncation") = true);
    }
    py::object input_length = item(encoded, py::str("input_ids")).attr("shape")[py::int_(1)];
    return py::make_tuple(full, input_length);
}

// "data:image/png;base64,..." of one image, encoded as PNG through Pillow.
py::object png_data_uri(Call &call, py::handle image) {
    py::object buffer = call.global("io").attr("BytesIO")();
    image.attr("save")(buffer, py::arg("format") = "PNG");
    py::object encoded = call.global("base64").attr("b64encode")(buffer.attr("getvalue")());
    return py::str("data:image/png;base64,") + encoded.attr("decode")("ascii");
}

py::object add_image_placeholder(Call &call) {
    py::handle self = call[0];
    py::handle messages = call[1];
    py::handle images = call[2];

    py::object user_turn;
    py::str user("user");
    for (py::handle message : messages) {
        if (item(message, py::str("role")).equal(user)) {
            user_turn = py::reinterpret_borrow<py::object>(message);
            break;
        }
    }
    if (!user_turn) {
        call.global("print")("[yellow]Warning: No user message found in the sample[/yellow]");
        return py::reinterpret_borrow<py::object>(messages);
    }
    if (!truth(images)) return py::reinterpret_borrow<py::object>(messages);

    if (is_qwen_processor(call, self.attr("processor"))) {
        py::list parts;
        for (py::handle image : images) {
            py::dict part;
            part["type"] = "image";
            part["image"] = png_data_uri(call, image);
            parts.append(part);
        }
        py::dict text_part;
        text_part["type"] = "text";
        text_part["text"] = item(user_turn, py::str("content"));
        parts.append(text_part);
        user_turn[py::str("content")] = parts;
    } else {
        std::string placeholders;
        const std::size_t count = py::len(images);
        for (std::size_t k = 1; k <= count; ++k) placeholders += "<|image_" + std::to_string(k) + "|>\n";
        py::object content = item(user_turn, py::str("content"));
        PyObject *joined = PyNumber_Add(py::str(placeholders).ptr(), content.ptr());
        if (!joined) throw py::error_already_set();
        user_turn[py::str("content")] = py::reinterpret_steal<py::object>(joined);
    }
    return py::reinterpret_borrow<py::object>(messages);
}

py::object format_messages_for_template(Call &call) { return py::reinterpret_borrow<py::object>(call[1]); }

// ---------------------------------------------------------------------------
// QuelvarDataCollator

py::object collator_init(Call &call) {
    py::handle self = call[0];
    py::handle tokenizer = call[1];
    py::handle processor = call[3];
    py::object base = call.global("DataCollatorForCompletionOnlyLM");
    base.attr("__init__")(self, py::arg("tokenizer") = tokenizer, py::arg("response_template") = call[2]);
    self.attr("tokenizer") = tokenizer;
    self.attr("processor") = processor;
    self.attr("processor_type") =
        truth(processor) ? call.global("detect_processor_type")(processor) : py::str("default");
    self.attr("response_token_ids") =
        tokenizer.attr("encode")(self.attr("response_template"), py::arg("add_special_tokens") = false);
    return py::none();
}

// A CPU, contiguous, 64-bit copy of `tensor`, or `tensor` itself when it already is one.
py::object as_plain_int64(py::handle tensor, py::handle torch) {
    py::object converted = tensor.attr("to")(py::arg("device") = "cpu", py::arg("dtype") = torch.attr("int64"));
    return converted.attr("contiguous")();
}

std::int64_t *int64_buffer(py::handle tensor) {
    return reinterpret_cast<std::int64_t *>(py::cast<std::uintptr_t>(tensor.attr("data_ptr")()));
}

// Masks the batch's labels in place and returns, per row, whether it held the template.
std::vector<std::ptrdiff_t> mask_labels(Call &call, py::handle batch, py::handle labels,
                                        const std::vector<std::int64_t> &template_ids, std::int64_t ignore_index) {
    py::object torch = call.global("torch");
    if (py::cast<long long>(labels.attr("dim")()) != 2)
        qv::raise(PyExc_ValueError, "Labels must have one row per sample, got shape " +
                                         qv::text_of(labels.attr("shape")));
    py::object work = as_plain_int64(labels, torch);
    const auto rows = py::cast<std::size_t>(work.attr("size")(0));
    const auto length = py::cast<std::size_t>(work.attr("size")(1));

    // Padding is masked by the attention mask, never by the pad id: the pad
    // token may be the end-of-sequence token, which does train.
    py::object attention_mask;
    py::object mask_work;
    if (contains(batch, "attention_mask")) {
        attention_mask = item(batch, py::str("attention_mask"));
        if (attention_mask.is_none()) {
            attention_mask = py::object();
        } else if (attention_mask.attr("shape").equal(labels.attr("shape"))) {
            mask_work = as_plain_int64(attention_mask, torch);
        }
    }

    std::int64_t *label_data = int64_buffer(work);
    const std::int64_t *mask_data = mask_work ? int64_buffer(mask_work) : nullptr;
    std::vector<std::ptrdiff_t> ends;
    {
        py::gil_scoped_release release;
        ends = quelvar::completion_labels::mask_completion_labels<std::int64_t, std::int64_t>(
            label_data, rows, length, template_ids.data(), template_ids.size(), ignore_index, mask_data);
    }
    if (!work.is(labels)) labels.attr("copy_")(work);
    if (attention_mask && !mask_work) {
        // A mask of another shape: let the tensor library apply (or reject) it.
        labels.attr("masked_fill_")(attention_mask.attr("eq")(0), ignore_index);
    }
    return ends;
}

py::object torch_call(Call &call) {
    py::handle self = call[0];
    py::handle examples = call[1];

    // 1. Gather every key's values in batch order, keys in the first sample's order.
    py::object first = item(examples, py::int_(0));
    py::dict values;
    for (py::handle key : first) values[key] = py::list();
    for (py::handle sample : examples) {
        for (py::handle key : sample) item(values, key).attr("append")(item(sample, key));
    }

    // 2-3. The mode travels with the samples; the indices are read from the samples later.
    py::str eval_mode_key("eval_mode");
    py::str idx_key("idx");
    py::object eval_mode = item(item(values, eval_mode_key), py::int_(0));
    delete_item(values, eval_mode_key);
    delete_item(values, idx_key);

    // 4-5. Encode, and start the labels from the token ids.
    py::object tokenizer = self.attr("tokenizer");
    py::object processor = self.attr("processor");
    py::object encoder = call.global("get_encoder")(processor, tokenizer);
    py::object batch = encoder(tokenizer, processor, values);
    py::object labels = item(batch, py::str("input_ids")).attr("clone")();
    batch[py::str("labels")] = labels;

    // 6. Completion-only masking.
    std::vector<std::int64_t> template_ids;
    for (py::handle id : self.attr("response_token_ids")) template_ids.push_back(py::cast<std::int64_t>(id));
    if (template_ids.empty() && py::cast<long long>(labels.attr("size")(0)) > 0)
        qv::raise(PyExc_IndexError, "list index out of range");
    const auto ignore_index = py::cast<std::int64_t>(self.attr("ignore_index"));
    std::vector<std::ptrdiff_t> ends = mask_labels(call, batch, labels, template_ids, ignore_index);
    py::object input_ids;
    for (std::size_t row = 0; row < ends.size(); ++row) {
        if (ends[row] >= 0) continue;
        if (!input_ids) input_ids = item(batch, py::str("input_ids"));
        py::object decoded = tokenizer.attr("decode")(input_ids[py::int_(row)]);
        // Built and issued as a Python string: the decoded row may hold any character, NUL included.
        py::object message = py::str("Could not find response key `") + py::str(self.attr("response_template")) +
                             py::str("` in the following instance: ") + py::str(decoded) +
                             py::str(". This instance will be ignored in loss calculation. Note, if this happens "
                                     "often, consider increasing the `max_seq_length`.");
        call.global("warnings").attr("warn")(message, py::handle(PyExc_UserWarning));
    }

    // 7-8. Evaluation reads each row's dataset index back from its first label.
    py::list idxs;
    for (py::handle sample : examples) {
        if (!contains(sample, "idx")) continue;
        idxs.append(item(sample, idx_key));
        delete_item(sample, idx_key);
    }
    if (py::len(idxs) > 0 && truth(eval_mode)) {
        py::object indices = call.global("torch").attr("tensor")(idxs);
        labels[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(0))] = indices;
    }
    return batch;
}

// ---------------------------------------------------------------------------
// Dataset loading

py::object load_dataset(Call &call) {
    py::handle dataset_path = call[0];
    py::handle tokenizer = call[1];
    py::handle recipe_path = call[2];
    py::handle processor = call[3];
    py::handle max_eval_samples = call[4];
    py::handle eval_mode = call[5];

    auto [code_string, meta] = quelvar::recipe_files::read_preprocessor(call, recipe_path, call.global("os"), call.global("json"));
    py::object preprocessor = call.global("load_code_from_string")(code_string, item(meta, py::str("fn_name")));

    py::object data = call.global("load_from_disk")(dataset_path);
    py::object dataset_class = call.global("QuelvarDataset");
    py::object dataset_train = dataset_class(item(data, py::str("train")), tokenizer, preprocessor,
                                             py::arg("processor") = processor, py::arg("eval_mode") = eval_mode);
    py::object dataset_test = dataset_class(item(data, py::str("test")), tokenizer, preprocessor,
                                            py::arg("processor") = processor, py::arg("is_test") = true,
                                            py::arg("max_eval_samples") = max_eval_samples,
                                            py::arg("eval_mode") = eval_mode);
    py::object response_template = call.global("detect_response_template")(tokenizer);
    py::object collator = call.global("QuelvarDataCollator")(py::arg("tokenizer") = tokenizer,
                                                             py::arg("response_template") = response_template,
                                                             py::arg("processor") = processor);
    return py::make_tuple(dataset_train, dataset_test, collator);
}

}  // namespace

QV_MODULE(dataset) {
    m.import("os");
    m.import("io");
    m.import("json");
    m.import("base64");
    m.import("warnings");
    m.import("torch");
    m.from("typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    m.from("torch.utils.data", {"Dataset"});
    m.from("transformers", {"Qwen2_5_VLProcessor"});
    m.from("trl", {"DataCollatorForCompletionOnlyLM"});
    m.from("datasets", {"load_from_disk"});
    m.from("rich", {"print"});
    m.from("quelvar_sdk.dto.model", {"ModelChatInput", "Role"});
    m.from("quelvar_sdk.utils.model", {"detect_response_template"});
    m.from("quelvar_sdk.fast.inspect", {"load_code_from_string"});

    m.state<DatasetState>().assertions_enabled =
        py::cast<long long>(py::module_::import("sys").attr("flags").attr("optimize")) == 0;

    m.def("detect_processor_type(processor) -> str", detect_processor_type,
          "\"qwen2_5_vl\" for a Qwen2.5-VL processor (subclasses included), \"default\" for anything else.");
    m.def("get_encoder(processor, tokenizer)", get_encoder, "The batch encoder for `processor` (not called).");
    m.def("default_encoder(tokenizer, processor, values)", default_encoder,
          "Encodes the batch's prompts with the tokenizer alone.");
    m.def("default_image_encoder(tokenizer, processor, values)", default_image_encoder,
          "Encodes the batch's prompts and images with a vision-language processor.");
    m.def("qwen_vl_encoder(tokenizer, processor, values)", qwen_vl_encoder,
          "Encodes the batch's prompts and images with a Qwen2.5-VL processor.");

    m.class_("QuelvarDataset", py::make_tuple(m.global("Dataset")))
        .doc("A map-style dataset over one split of a saved chat dataset: each item is a chat-template prompt "
             "with its images, index and mode.")
        .method("__init__(self, data, tokenizer, preprocessor, processor=None, is_test=False, "
                "max_eval_samples=1000, eval_mode=False)",
                dataset_init)
        .method("__len__(self)", dataset_len)
        .method("__getitem__(self, idx)", dataset_getitem)
        .method("get_sample_by_index(self, idx)", get_sample_by_index,
                "The full message list of row `idx` and the token length of its evaluation prompt.")
        .method("add_image_placeholder(self, messages, images)", add_image_placeholder,
                "Places the images into the first user turn, in place; returns the same list.")
        .method("format_messages_for_template(self, messages)", format_messages_for_template,
                "The hook through which every message list reaches the chat template.")
        .build();

    m.class_("QuelvarDataCollator", py::make_tuple(m.global("DataCollatorForCompletionOnlyLM")))
        .doc("Collates samples into a batch whose labels train only on what follows the first response "
             "template; in evaluation mode the first label of each row holds the sample's index.")
        .method("__init__(self, tokenizer, response_template, processor=None)", collator_init)
        .method("torch_call(self, examples)", torch_call)
        .build();

    m.def("load_dataset(dataset_path, tokenizer, recipe_path, processor=None, max_eval_samples=1000, "
          "eval_mode=False)",
          load_dataset,
          "Reads the recipe's preprocessing function, opens the saved dataset and returns "
          "(training dataset, test dataset, collator).");
}
