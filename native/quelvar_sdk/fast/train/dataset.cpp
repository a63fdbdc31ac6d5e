// quelvar_sdk.fast.train.dataset: training data.
//
// Turns a saved chat dataset and its recipe's preprocessing function into
// chat-template prompts (with images for vision-language models) and collates
// them into batches whose labels train only on what follows the first response
// template. In evaluation mode the collator writes each sample's dataset index
// into the first label position, where evaluation reads it back.
#include "qv/binding.hpp"
#include "qv/console.hpp"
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
void assert_that(const Call &call, bool condition, const char *message) {
    // With the interpreter started under -O a false condition passes silently here, so code after
    // such a check can't count on it having held.
    if (assertions_enabled(call) && !condition) qv::raise(PyExc_AssertionError, std::string(message));
}

// Raises AssertionError(f"{prefix}{value}") when assertions run and `condition`
// is false; the value is rendered only then, as an assert's message is, and
// stays Python text, since it is the caller's.
void assert_that(const Call &call, bool condition, const char *prefix, py::handle value) {
    if (assertions_enabled(call) && !condition) qv::raise(PyExc_AssertionError, qv::join({py::str(prefix), qv::text(value)}));
}

// Asserts that `key` is among the values, quoting them when it is not.
void assert_key(const Call &call, py::handle values, const char *key, const char *prefix) {
    // The membership test sits behind the flag too, so under -O a missing key is left for the
    // later item lookup to report.
    if (assertions_enabled(call)) assert_that(call, qv::contains(values, qv::name(key)), prefix, values);
}


// ---------------------------------------------------------------------------
// Processor kind and batch encoders

py::object detect_processor_type(Call &call, py::handle processor) {
    // The strings returned here are a contract: is_qwen_processor compares with "qwen2_5_vl", so
    // changing that value would send Qwen samples down the numbered-placeholder path of
    // add_image_placeholder and render them with the tokenizer's template.
    return py::str(qv::is_instance(processor, call.global(QV_NAME("Qwen2_5_VLProcessor"))) ? "qwen2_5_vl" : "default");
}

// The choice rests on the processor alone. torch_call invokes whichever encoder comes back with
// (tokenizer, processor, values), so the three encoders must keep the same parameter order.
py::object get_encoder(Call &call, py::handle processor, [[maybe_unused]] py::handle tokenizer) {
    if (processor.is_none()) return call.global(QV_NAME("default_encoder"));
    return qv::is_instance(processor, call.global(QV_NAME("Qwen2_5_VLProcessor")))
               ? call.global(QV_NAME("qwen_vl_encoder"))
               : call.global(QV_NAME("default_image_encoder"));
}

py::object default_encoder(Call &call, py::handle tokenizer, py::handle processor, py::handle values) {
    // This encoder reads only the prompts; any images among the values are passed over, so being
    // handed a processor counts as a caller's mistake.
    assert_that(call, processor.is_none(), "Processor is not supported for default encoder: ", processor);
    assert_key(call, values, "prompt", "Prompts are not found in the values: ");
    py::object prompts = qv::get_item(values, QV_NAME("prompt"));
    py::object max_length = qv::get_attr(tokenizer, QV_NAME("model_max_length"));
    // Padding gives the rows one length, which a single "pt" tensor needs, and truncation caps
    // each row at model_max_length. With a limit of 8, prompts of 5 and 11 tokens come back as two
    // rows of 8.
    return qv::call_kw(tokenizer, QV_KEYWORDS("return_tensors", "max_length", "truncation", "padding"), prompts,
                       QV_NAME("pt"), max_length, Py_True, Py_True);
}

// Every image of the batch in sample order, without the None entries.
py::list flatten_images(py::handle per_sample_images) {
    // For the batch [[a, None], [b]] the result is [a, b]. An empty list adds nothing, but each
    // sample's entry must be iterable: None in place of a list raises TypeError.
    py::list images;
    for (py::handle sample_images : per_sample_images) {
        for (py::handle image : sample_images) {
            if (!image.is_none()) images.append(image);
        }
    }
    return images;
}

// The shared first steps of the two image encoders: checks, then one processor call.
py::object encode_with_processor(const Call &call, py::handle tokenizer, py::handle processor, py::handle values,
                                 const char *missing_processor_message) {
    assert_that(call, !processor.is_none(), missing_processor_message);
    assert_key(call, values, "images", "Images are not found in the values: ");
    assert_key(call, values, "prompt", "Prompts are not found in the values: ");
    // The flat list no longer says which sample an image came from. The processor can pair images
    // with prompts only by their order and the placeholders in the text, so neither list may be
    // reordered.
    py::list images = flatten_images(qv::get_item(values, QV_NAME("images")));
    py::object prompts = qv::get_item(values, QV_NAME("prompt"));
    py::object max_length = qv::get_attr(tokenizer, QV_NAME("model_max_length"));
    return qv::call_kw(processor,
                       QV_KEYWORDS("text", "images", "return_tensors", "max_length", "truncation", "padding"), prompts,
                       images, QV_NAME("pt"), max_length, Py_True, Py_True);
}

py::object default_image_encoder(Call &call, py::handle tokenizer, py::handle processor, py::handle values) {
    py::object batch = encode_with_processor(call, tokenizer, processor, values,
                                             "Processor is required for default image encoder");
    // Processors that tile images return one extra leading dimension for the batch of one.
    if (qv::contains(batch, QV_NAME("pixel_values"))) {
        py::object pixel_values = qv::get_item(batch, QV_NAME("pixel_values"));
        // A pixel tensor of shape (1, 2, 5, 3, 336, 336) has six dimensions and becomes (2, 5, 3,
        // 336, 336); one with five or fewer is left as it is. Squeezing dimension 0 removes it
        // only when its size is 1.
        if (py::cast<long long>(qv::call_method(pixel_values, QV_NAME("dim"))) > 5) {
            py::object squeezed = qv::call_method(pixel_values, QV_NAME("squeeze"), py::int_(0));
            qv::set_item(batch, QV_NAME("pixel_values"), squeezed);
            // The sizes lose their leading dimension along with the pixels so that the two tensors
            // stay aligned. The key is looked up without a test, so a processor returning more
            // than five pixel dimensions must also return image_sizes.
            py::object image_sizes = qv::get_item(batch, QV_NAME("image_sizes"));
            qv::set_item(batch, QV_NAME("image_sizes"), qv::call_method(image_sizes, QV_NAME("squeeze"), py::int_(0)));
        }
    }
    return batch;
}

// Unlike the generic image encoder, this one hands back the processor's batch without reshaping
// any tensor.
py::object qwen_vl_encoder(Call &call, py::handle tokenizer, py::handle processor, py::handle values) {
    return encode_with_processor(call, tokenizer, processor, values, "Processor is required for qwen vl encoder");
}

// ---------------------------------------------------------------------------
// QuelvarDataset

py::object dataset_init(Call &, py::handle self, py::handle data, py::handle tokenizer, py::handle preprocessor,
                        py::handle processor, py::handle is_test, py::handle max_eval_samples, py::handle eval_mode) {
    self.attr("data") = data;
    py::object num_samples = py::int_(qv::length(data));
    self.attr("num_samples") = num_samples;
    self.attr("tokenizer") = tokenizer;
    self.attr("processor") = processor;
    // Stored on the instance, the function stays unbound, so chat_messages can call it by name and
    // pass only the row. As a class attribute it would receive self as well.
    self.attr("preprocessor") = preprocessor;
    self.attr("eval_mode") = eval_mode;
    self.attr("print_eos_warning") = py::bool_(true);
    // The cap applies to test data only. With a cap of 1000, a split of 5000 rows reports 1000 and
    // one of 200 rows still reports 200. The data itself isn't cut: the item methods don't check
    // an index against num_samples, so later rows stay reachable.
    if (!max_eval_samples.is_none() && qv::truth(is_test)) {
        if (qv::compare(num_samples, max_eval_samples, Py_GT)) self.attr("num_samples") = max_eval_samples;
    }
    return py::none();
}

py::object dataset_len(Call &, py::handle self) { return qv::get_attr(self, QV_NAME("num_samples")); }

// The row's chat sample and its message list: fresh {"role", "content"} mappings.
std::pair<py::object, py::list> chat_messages(py::handle self, py::handle idx) {
    py::object row = qv::get_item(qv::get_attr(self, QV_NAME("data")), idx);
    py::object chat_sample = qv::call_method(self, QV_NAME("preprocessor"), row);
    py::list messages;
    // The entries are built anew on each access because add_image_placeholder rewrites a message's
    // content in place; the preprocessor's own message objects keep their original content.
    for (py::handle message : qv::get_attr(chat_sample, QV_NAME("messages"))) {
        py::dict entry;
        // The role is an enum-like object whose value attribute holds the text that the chat
        // template and the search for the "user" turn work with. A plain string has no such
        // attribute and would fail here.
        entry[QV_NAME("role")] = qv::get_attr(qv::get_attr(message, QV_NAME("role")), QV_NAME("value"));
        entry[QV_NAME("content")] = qv::get_attr(message, QV_NAME("content"));
        messages.append(entry);
    }
    return {std::move(chat_sample), std::move(messages)};
}

// A None processor is reported as "default", so text-only datasets need no separate test before
// calling this.
bool is_qwen_processor(const Call &call, py::handle processor) {
    py::object kind = qv::call(call.global(QV_NAME("detect_processor_type")), processor);
    return qv::equal(kind, QV_NAME("qwen2_5_vl"));
}

// Returns text, not token ids: the batch encoders tokenize later, when they can pad all prompts
// together. With the generation prompt on, the text ends where the assistant's answer is to begin.
py::object render(py::handle templater, py::handle messages, bool add_generation_prompt) {
    return qv::call_method_kw(templater, QV_NAME("apply_chat_template"),
                              QV_KEYWORDS("tokenize", "add_generation_prompt"), messages, Py_False, add_generation_prompt ? Py_True : Py_False);
}

// `self.add_image_placeholder(messages, images)`, then the template hook.
py::object placed_and_formatted(py::handle self, py::handle processor, py::handle messages, py::handle images) {
    // Without a processor the images are never mentioned in the prompt and the messages go
    // straight to the hook. Both steps are called as methods of self, so a subclass can override
    // either.
    py::object placed = py::reinterpret_borrow<py::object>(messages);
    if (qv::truth(processor)) placed = qv::call_method(self, QV_NAME("add_image_placeholder"), messages, images);
    return qv::call_method(self, QV_NAME("format_messages_for_template"), placed);
}

py::object dataset_getitem(Call &call, py::handle self, py::handle idx) {
    auto [chat_sample, messages] = chat_messages(self, idx);
    py::object images = qv::get_attr(chat_sample, QV_NAME("images"));
    py::object processor = qv::get_attr(self, QV_NAME("processor"));
    py::object tokenizer = qv::get_attr(self, QV_NAME("tokenizer"));
    py::object eval_mode = qv::get_attr(self, QV_NAME("eval_mode"));
    py::object prompt;

    if (qv::truth(eval_mode)) {
        // The model is to produce the last turn, so the prompt stops before it.
        py::list shortened = messages[py::slice(0, -1, 1)];
        // For [user, assistant] only [user] is rendered. The slice is a new list that shares its
        // message dicts with `messages`, so placing images alters those too, which does no harm as
        // this branch doesn't read them again. No end-of-sequence token is added, since the model
        // has to continue the text.
        prompt = render(tokenizer, placed_and_formatted(self, processor, shortened, images), true);
    } else {
        py::object formatted = placed_and_formatted(self, processor, messages, images);
        // Training renders the whole conversation, answer included. For Qwen the content may now
        // be a list of image and text parts, which goes through the processor's own template;
        // other samples carry plain text and use the tokenizer's.
        prompt = render(is_qwen_processor(call, processor) ? py::handle(processor) : py::handle(tokenizer),
                        formatted, false);
        py::object eos_token = qv::get_attr(tokenizer, QV_NAME("eos_token"));
        // The training text has to end with the end-of-sequence token for the model to learn where
        // to stop. Stripping applies only to the tested copy, so a template that puts a newline
        // after the token doesn't get a second one: with [EOS] as the token, "Hi[EOS]\n" stays as
        // it is and "Hi" becomes "Hi[EOS]".
        if (!eos_token.is_none() &&
            !qv::truth(qv::call_method(qv::call_method(prompt, QV_NAME("strip")), QV_NAME("endswith"), eos_token))) {
            prompt = qv::steal(PyNumber_Add(prompt.ptr(), eos_token.ptr()));
            if (qv::truth(qv::get_attr(self, QV_NAME("print_eos_warning"))))
                qv::set_attr(self, QV_NAME("print_eos_warning"), Py_False);
        }
    }

    // The collator depends on these keys: prompt and images go on to the encoder, while torch_call
    // takes idx and eval_mode out for its own use.
    py::dict sample;
    sample[QV_NAME("prompt")] = prompt;
    sample[QV_NAME("images")] = images;
    sample[QV_NAME("idx")] = idx;
    sample[QV_NAME("eval_mode")] = eval_mode;
    return sample;
}

// Repeats the rendering of the evaluation branch of dataset_getitem, then tokenizes the prompt to
// measure it. The two must stay in step, or the returned length would no longer describe the
// prompt used for evaluation.
py::object get_sample_by_index(Call &, py::handle self, py::handle idx) {
    auto [chat_sample, messages] = chat_messages(self, idx);
    py::object images = qv::get_attr(chat_sample, QV_NAME("images"));
    py::object processor = qv::get_attr(self, QV_NAME("processor"));
    py::object tokenizer = qv::get_attr(self, QV_NAME("tokenizer"));

    py::object full = messages;
    // The images are placed before the last turn is cut off, so the returned message list holds
    // both the placed images and the reference answer, while only the shortened list is measured.
    if (qv::truth(processor)) full = qv::call_method(self, QV_NAME("add_image_placeholder"), messages, images);
    py::object all_but_last = full[py::slice(0, -1, 1)];
    py::object formatted = qv::call_method(self, QV_NAME("format_messages_for_template"), all_but_last);
    py::object prompt = render(tokenizer, formatted, true);

    py::object encoded;
    if (qv::truth(processor)) {
        py::object max_length = qv::get_attr(tokenizer, QV_NAME("model_max_length"));
        // No padding is requested, so the length counts just this prompt's tokens, though
        // truncation keeps it from exceeding model_max_length.
        encoded = qv::call_kw(processor, QV_KEYWORDS("text", "images", "return_tensors", "max_length", "truncation"),
                              prompt, images, QV_NAME("pt"), max_length, Py_True);
    } else {
        py::object max_length = qv::get_attr(tokenizer, QV_NAME("model_max_length"));
        encoded = qv::call_kw(tokenizer, QV_KEYWORDS("return_tensors", "max_length", "truncation"), prompt,
                              QV_NAME("pt"), max_length, Py_True);
    }
    py::object shape = qv::get_attr(qv::get_item(encoded, QV_NAME("input_ids")), QV_NAME("shape"));
    // The ids have the shape (batch, tokens) with a batch of one, so a shape of (1, 37) yields 37.
    py::object input_length = qv::get_item(shape, py::int_(1));
    return py::make_tuple(full, input_length);
}

// "data:image/png;base64,..." of one image, encoded as PNG through Pillow.
py::object png_data_uri(const Call &call, py::handle image) {
    py::object buffer = qv::call_method(call.global(QV_NAME("io")), QV_NAME("BytesIO"));
    // The format must be named because a memory buffer has no file extension from which Pillow
    // could infer it.
    qv::call_method_kw(image, QV_NAME("save"), QV_KEYWORDS("format"), buffer, QV_NAME("PNG"));
    py::object contents = qv::call_method(buffer, QV_NAME("getvalue"));
    py::object encoded = qv::call_method(call.global(QV_NAME("base64")), QV_NAME("b64encode"), contents);
    // b64encode returns bytes, and joining them to the text prefix needs a str; base64 output is
    // pure ASCII, so the decoding can't fail.
    py::object text = qv::call_method(encoded, QV_NAME("decode"), QV_NAME("ascii"));
    return qv::steal(PyNumber_Add(QV_NAME("data:image/png;base64,"), text.ptr()));
}

// Edits the first user turn of the given list and returns that same list. Running it twice on one
// list would insert the images twice, so it relies on chat_messages supplying fresh entries for
// each access.
py::object add_image_placeholder(Call &call, py::handle self, py::handle messages, py::handle images) {
    py::object user_turn;
    py::handle user = QV_NAME("user");
    // All images go to the first user turn, even when the conversation has later ones; a system
    // message in front is skipped. user_turn refers to the dict inside the list, so writes to it
    // reach the caller.
    for (py::handle message : messages) {
        if (qv::equal(qv::get_item(message, QV_NAME("role")), user)) {
            user_turn = py::reinterpret_borrow<py::object>(message);
            break;
        }
    }
    // The search comes before the test for images, so a sample without a user turn is reported
    // even when it has none to place. It isn't rejected: its messages go on unchanged.
    if (!user_turn) {
        qv::print_line(call, py::str("[yellow]Warning: No user message found in the sample[/yellow]"));
        return py::reinterpret_borrow<py::object>(messages);
    }
    // None and an empty list both end here, which leaves the content a plain string, for Qwen as
    // well.
    if (!qv::truth(images)) return py::reinterpret_borrow<py::object>(messages);

    if (is_qwen_processor(call, qv::get_attr(self, QV_NAME("processor")))) {
        py::list parts;
        for (py::handle image : images) {
            py::dict part;
            part[QV_NAME("type")] = QV_NAME("image");
            part[QV_NAME("image")] = png_data_uri(call, image);
            parts.append(part);
        }
        py::dict text_part;
        text_part[QV_NAME("type")] = QV_NAME("text");
        text_part[QV_NAME("text")] = qv::get_item(user_turn, QV_NAME("content"));
        // The original text becomes the last part, after the images: two images and "Compare" give
        // the parts image, image, text.
        parts.append(text_part);
        qv::set_item(user_turn, QV_NAME("content"), parts);
    } else {
        std::string placeholders;
        const Py_ssize_t count = qv::length(images);
        // Numbering starts at 1 for each sample. Two images and the content "Compare" produce the
        // tokens for image_1 and image_2, each on its own line, followed by "Compare". The content
        // must be a string for the addition below to work.
        for (Py_ssize_t k = 1; k <= count; ++k) placeholders += "<|image_" + std::to_string(k) + "|>\n";
        py::object content = qv::get_item(user_turn, QV_NAME("content"));
        py::object placed = qv::steal(PyNumber_Add(py::str(placeholders).ptr(), content.ptr()));
        qv::set_item(user_turn, QV_NAME("content"), placed);
    }
    return py::reinterpret_borrow<py::object>(messages);
}

// Passes the list through untouched. A subclass can override it to adapt messages to its template;
// whatever it returns is what gets rendered, both for items and for measured lengths.
py::object format_messages_for_template(Call &, [[maybe_unused]] py::handle self, py::handle messages) {
    return py::reinterpret_borrow<py::object>(messages);
}

// ---------------------------------------------------------------------------
// QuelvarDataCollator

py::object collator_init(Call &call, py::handle self, py::handle tokenizer, py::handle response_template,
                         py::handle processor) {
    py::object base = call.global("DataCollatorForCompletionOnlyLM");
    // The base constructor has to run first: it stores response_template, which is read below, and
    // ignore_index, which torch_call needs for masking.
    base.attr("__init__")(self, py::arg("tokenizer") = tokenizer, py::arg("response_template") = response_template);
    self.attr("tokenizer") = tokenizer;
    self.attr("processor") = processor;
    self.attr("processor_type") =
        qv::truth(processor) ? call.global("detect_processor_type")(processor) : py::str("default");
    // Special tokens are left out because the ids are searched for in the middle of a row. A
    // beginning-of-sequence id put before the template would make the sequence match nowhere, and
    // every row would be ignored.
    self.attr("response_token_ids") =
        tokenizer.attr("encode")(self.attr("response_template"), py::arg("add_special_tokens") = false);
    return py::none();
}

// A CPU, contiguous, 64-bit copy of `tensor`, or `tensor` itself when it already is one.
py::object as_plain_int64(py::handle tensor, py::handle torch) {
    // Both conversions return the tensor itself when nothing needs changing, and mask_labels uses
    // that identity to tell whether its results must be copied back. Contiguity matters because
    // the masking loop finds a row at row index times length.
    py::object converted = qv::call_method_kw(tensor, QV_NAME("to"), QV_KEYWORDS("device", "dtype"), QV_NAME("cpu"),
                                              qv::get_attr(torch, QV_NAME("int64")));
    return qv::call_method(converted, QV_NAME("contiguous"));
}

// The address is meaningful only for a tensor that went through as_plain_int64, and it holds no
// reference: the caller must keep the tensor alive for as long as the pointer is used.
std::int64_t *int64_buffer(py::handle tensor) {
    return reinterpret_cast<std::int64_t *>(py::cast<std::uintptr_t>(qv::call_method(tensor, QV_NAME("data_ptr"))));
}

// Masks the batch's labels in place and returns, per row, whether it held the template.
std::vector<std::ptrdiff_t> mask_labels(const Call &call, py::handle batch, py::handle labels,
                                        const std::vector<std::int64_t> &template_ids, std::int64_t ignore_index) {
    py::object torch = call.global(QV_NAME("torch"));
    // The masking walks rows of equal length in one buffer, so any other number of dimensions is
    // refused before a size is read.
    if (py::cast<long long>(qv::call_method(labels, QV_NAME("dim"))) != 2)
        qv::raise(PyExc_ValueError, qv::join({py::str("Labels must have one row per sample, got shape "),
                                              qv::text(qv::get_attr(labels, QV_NAME("shape")))}));
    py::object work = as_plain_int64(labels, torch);
    const auto rows = py::cast<std::size_t>(qv::call_method(work, QV_NAME("size"), py::int_(0)));
    const auto length = py::cast<std::size_t>(qv::call_method(work, QV_NAME("size"), py::int_(1)));

    // Padding is masked by the attention mask, never by the pad id: the pad
    // token may be the end-of-sequence token, which does train.
    py::object attention_mask;
    py::object mask_work;
    if (qv::contains(batch, QV_NAME("attention_mask"))) {
        attention_mask = qv::get_item(batch, QV_NAME("attention_mask"));
        if (attention_mask.is_none()) {
            // A key that holds None counts as no mask. Resetting to an empty handle, rather than
            // keeping None, makes the test near the end skip it.
            attention_mask = py::object();
        } else if (qv::equal(qv::get_attr(attention_mask, QV_NAME("shape")), qv::get_attr(labels, QV_NAME("shape")))) {
            // Only a mask of exactly the labels' shape can be indexed by the same positions in the
            // plain loop; otherwise mask_work stays empty and the mask is applied after the labels
            // are written back.
            mask_work = as_plain_int64(attention_mask, torch);
        }
    }

    std::int64_t *label_data = int64_buffer(work);
    const std::int64_t *mask_data = mask_work ? int64_buffer(mask_work) : nullptr;
    std::vector<std::ptrdiff_t> ends;
    {
        // The loop touches nothing but raw buffers and C++ vectors, so other Python threads may
        // run meanwhile. `work` and `mask_work` still own the memory behind the pointers, and no
        // Python object may be used inside this block.
        py::gil_scoped_release release;
        // Take the row [5, 9, 4, 7, 2, 2], the template [9, 4], the mask [1, 1, 1, 1, 1, 0] and an
        // ignore index of -100. The row becomes [-100, -100, -100, 7, 2, -100] with the end 3: the
        // real final 2 trains, and the padding 2 doesn't.
        ends = quelvar::completion_labels::mask_completion_labels<std::int64_t, std::int64_t>(
            label_data, rows, length, template_ids.data(), template_ids.size(), ignore_index, mask_data);
    }
    // Labels on another device, of another type or not contiguous were masked in a converted copy.
    // Writing back into the same tensor matters because the batch already refers to it.
    if (!work.is(labels)) qv::call_method(labels, QV_NAME("copy_"), work);
    if (attention_mask && !mask_work) {
        // A mask of another shape: let the tensor library apply (or reject) it.
        py::object padding = qv::call_method(attention_mask, QV_NAME("eq"), py::int_(0));
        qv::call_method(labels, QV_NAME("masked_fill_"), padding, py::int_(ignore_index));
    }
    // Each entry is the position just past the row's first template, or -1 without one; torch_call
    // looks only at the sign.
    return ends;
}

py::object torch_call(Call &call, py::handle self, py::handle examples) {
    // 1. Gather every key's values in batch order, keys in the first sample's order.
    py::object first = qv::get_item(examples, py::int_(0));
    py::dict values;
    for (py::handle key : first) values[key] = py::list();
    for (py::handle sample : examples) {
        for (py::handle key : sample)
            qv::call_method(qv::get_item(values, key), QV_NAME("append"), qv::get_item(sample, key));
    }

    // 2-3. The mode travels with the samples; the indices are read from the samples later.
    py::handle eval_mode_key = QV_NAME("eval_mode");
    py::handle idx_key = QV_NAME("idx");
    // The first sample's mode stands for the whole batch, so training and evaluation samples must
    // not be mixed. It has to be read before the key is deleted.
    py::object eval_mode = qv::get_item(qv::get_item(values, eval_mode_key), py::int_(0));
    // Both deletions affect only the gathered lists and leave the encoder its prompts and images;
    // the samples still hold their own idx, which is collected after masking.
    qv::delete_item(values, eval_mode_key);
    qv::delete_item(values, idx_key);

    // 4-5. Encode, and start the labels from the token ids.
    py::object tokenizer = qv::get_attr(self, QV_NAME("tokenizer"));
    py::object processor = qv::get_attr(self, QV_NAME("processor"));
    py::object encoder = qv::call(call.global(QV_NAME("get_encoder")), processor, tokenizer);
    py::object batch = qv::call(encoder, tokenizer, processor, values);
    // The clone is essential: masking overwrites the labels in place, and without a separate
    // tensor the ignore index would end up in the model's input ids.
    py::object labels = qv::call_method(qv::get_item(batch, QV_NAME("input_ids")), QV_NAME("clone"));
    qv::set_item(batch, QV_NAME("labels"), labels);

    // 6. Completion-only masking.
    std::vector<std::int64_t> template_ids;
    for (py::handle id : qv::get_attr(self, QV_NAME("response_token_ids")))
        template_ids.push_back(py::cast<std::int64_t>(id));
    // An empty template matches nowhere, so masking would quietly exclude every row from the loss;
    // raising stops the run instead.
    if (template_ids.empty() && py::cast<long long>(qv::call_method(labels, QV_NAME("size"), py::int_(0))) > 0)
        qv::raise(PyExc_IndexError, "list index out of range");
    const auto ignore_index = py::cast<std::int64_t>(qv::get_attr(self, QV_NAME("ignore_index")));
    std::vector<std::ptrdiff_t> ends = mask_labels(call, batch, labels, template_ids, ignore_index);
    py::object input_ids;
    for (std::size_t row = 0; row < ends.size(); ++row) {
        if (ends[row] >= 0) continue;
        // The text is decoded from the input ids because this row's labels now hold nothing but
        // the ignore index. The ids are fetched at the first such row, so a batch in which every
        // row matched skips the lookup.
        if (!input_ids) input_ids = qv::get_item(batch, QV_NAME("input_ids"));
        py::object decoded = qv::call_method(tokenizer, QV_NAME("decode"), qv::get_item(input_ids, py::int_(row)));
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
        if (!qv::contains(sample, idx_key)) continue;
        idxs.append(qv::get_item(sample, idx_key));
        // This changes the caller's samples, so the same dicts can't be collated a second time.
        // dataset_getitem builds a new dict for each access and isn't affected.
        qv::delete_item(sample, idx_key);
    }
    // Training batches keep their masked labels; their indices are collected and then dropped.
    if (qv::length(idxs) > 0 && qv::truth(eval_mode)) {
        py::object indices = qv::call_method(call.global(QV_NAME("torch")), QV_NAME("tensor"), idxs);
        // Samples 12 and 40 put 12 and 40 into the first labels of rows 0 and 1. This has to
        // follow the masking, which would otherwise replace the first column with the ignore
        // index. The assignment needs one index per row.
        labels[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(0))] = indices;
    }
    return batch;
}

// ---------------------------------------------------------------------------
// Dataset loading

py::object load_dataset(Call &call, py::handle dataset_path, py::handle tokenizer, py::handle recipe_path,
                        py::handle processor, py::handle max_eval_samples, py::handle eval_mode) {

    auto [code_string, meta] = quelvar::recipe_files::read_preprocessor(call, recipe_path, call.global("os"), call.global("json"));
    // The recipe's metadata gives the name of the function wanted from its code. Both datasets
    // share the one resulting callable, so any state it keeps is common to training and test rows.
    py::object preprocessor = call.global("load_code_from_string")(code_string, qv::get_item(meta, py::str("fn_name")));

    // The saved dataset must contain both a "train" and a "test" split, as each is looked up by
    // name.
    py::object data = call.global("load_from_disk")(dataset_path);
    py::object dataset_class = call.global("QuelvarDataset");
    // No sample cap is passed: with is_test left false, dataset_init would ignore it and keep
    // every training row.
    py::object dataset_train = dataset_class(qv::get_item(data, py::str("train")), tokenizer, preprocessor,
                                             py::arg("processor") = processor, py::arg("eval_mode") = eval_mode);
    // is_test is what makes max_eval_samples take effect. eval_mode goes to both datasets alike
    // and is independent of is_test, so the test split yields full conversations unless evaluation
    // mode is requested.
    py::object dataset_test = dataset_class(qv::get_item(data, py::str("test")), tokenizer, preprocessor,
                                            py::arg("processor") = processor, py::arg("is_test") = true,
                                            py::arg("max_eval_samples") = max_eval_samples,
                                            py::arg("eval_mode") = eval_mode);
    // The template comes from the same tokenizer whose ids fill the labels. It has to match the
    // text the chat template puts before an answer, or rows end up wholly ignored with a warning.
    py::object response_template = call.global("detect_response_template")(tokenizer);
    py::object collator = call.global("QuelvarDataCollator")(py::arg("tokenizer") = tokenizer,
                                                             py::arg("response_template") = response_template,
                                                             py::arg("processor") = processor);
    return py::make_tuple(dataset_train, dataset_test, collator);
}

}  // namespace

QV_MODULE(dataset) {
    m.doc("Training data.\n"
          "\n"
          "Turns a saved chat dataset and its recipe's preprocessing function into\n"
          "chat-template prompts (with images for vision-language models) and collates\n"
          "them into batches whose labels train only on what follows the first response\n"
          "template. In evaluation mode the collator writes each sample's dataset index\n"
          "into the first label position, where evaluation reads it back.");
    // The functions above look up modules, classes and one another by name through call.global, so
    // a name missing from these registrations shows up only when a function asks for it, not when
    // the extension is built.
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

    // The interpreter reports 0 normally, 1 for -O and 2 for -OO, so either option turns the
    // checks off.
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

    // The base class is fetched from the module's globals, so its import must already have been
    // registered above.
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

    // The transformers collator interface reaches torch_call by that name when a batch is collated
    // for PyTorch, so the method can't be renamed freely.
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
