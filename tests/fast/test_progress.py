"""The process-wide progress display: one line for many tasks, drawn by rich or by a tqdm bar."""
import logging

import pytest
from rich.console import Console
from rich.progress import BarColumn, TaskProgressColumn, TextColumn

from quelvar_sdk.fast import progress
from quelvar_sdk.fast.progress import CustomLossColumn, ProgressWrapper

from console_support import STRICT_OUTPUTS, WRITTEN_TEXT, run_under, assert_lines_held
from progress_display_support import freeze_tqdm_clock, loss_with_outside_text


@pytest.fixture
def tqdm_mode(fresh):
    fresh.setenv("USE_TQDM", "1")
    freeze_tqdm_clock(fresh)
    return fresh


def rich_display(console, **keywords):
    """The display in rich mode, with columns that draw the same on every run and no refresh thread."""
    columns = [TextColumn("{task.description}"), BarColumn(bar_width=10), TaskProgressColumn(), CustomLossColumn()]
    return ProgressWrapper(*columns, console=console, auto_refresh=False, redirect_stdout=False,
                           redirect_stderr=False, **keywords)


def frame(display, console):
    """What the terminal shows now: rich's refresh draws the line once more."""
    display.progress.refresh()
    return console.export_text(clear=True)


# ---------------------------------------------------------------------------
# Singleton and back ends


def test_one_display_per_process(fresh, recording_console):
    console = recording_console()
    first = rich_display(console)
    fresh.setenv("USE_TQDM", "1")
    second = ProgressWrapper(TextColumn("other"), console=Console(), expand=True, description_format="{task.description}!")
    assert second is first and ProgressWrapper._instance is first
    assert first.use_tqdm is False
    assert first.progress.console is console
    assert first.rich_formats["description"] == "[bold]{task.description}"


def test_fields_after_construction(fresh, recording_console):
    display = rich_display(recording_console())
    assert list(vars(display)) == ["_initialized", "use_tqdm", "tasks_state", "active_task_id", "display_task_id",
                                   "live", "tqdm_instance", "_tqdm_description", "known_fields", "rich_formats",
                                   "progress"]
    assert display.rich_formats == {
        "description": "[bold]{task.description}",
        "percentage": "[progress.percentage]{task.percentage:>3.0f}%",
        "loss": "[bold red]Loss: {task.fields[current_loss]}",
    }
    assert (display.tasks_state, display.active_task_id, display.display_task_id, display.live) == ({}, None, None, False)
    assert display.known_fields == set() and display._initialized is True


@pytest.mark.parametrize(
    "value, tqdm_selected",
    [("1", True), ("TRUE", True), ("True", True), ("yes", True), ("YeS", True),
     (None, False), ("0", False), ("on", False), ("2", False), (" 1", False), ("", False), ("true ", False)],
)
def test_use_tqdm_values(fresh, value, tqdm_selected, recording_console):
    if value is not None:
        fresh.setenv("USE_TQDM", value)
    display = ProgressWrapper(console=recording_console())
    assert display.use_tqdm is tqdm_selected
    assert hasattr(display, "progress") is not tqdm_selected


def test_columns_keyword_comes_before_positional_columns(fresh, recording_console):
    a, b, c = TextColumn("a"), TextColumn("b"), TextColumn("c")
    display = ProgressWrapper(a, columns=[b, c], console=recording_console())
    assert list(display.progress.columns) == [b, c, a]


def test_empty_columns_keyword_leaves_positional_columns(fresh, recording_console):
    a = TextColumn("a")
    display = ProgressWrapper(a, columns=[], console=recording_console())
    assert list(display.progress.columns) == [a]


def test_default_console_is_created_when_none_is_given(fresh):
    made = []

    class CountedConsole(Console):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

    fresh.setattr(progress, "Console", CountedConsole)
    display = ProgressWrapper()
    # A console of its own, made with no arguments, not rich's shared one.
    assert made == [((), {})] and type(display.progress.console) is CountedConsole


def test_failed_construction_is_retried_with_the_next_arguments(fresh, recording_console):
    with pytest.raises(TypeError, match="unexpected keyword argument 'no_such_setting'"):
        ProgressWrapper(console=recording_console(), no_such_setting=1)
    instance = ProgressWrapper._instance
    assert instance._initialized is False
    fresh.setenv("USE_TQDM", "yes")
    again = ProgressWrapper()
    assert again is instance and again.use_tqdm is True and again._initialized is True


def test_format_keywords_stay_out_of_rich_and_the_description_format_applies(fresh, recording_console):
    console = recording_console()
    display = rich_display(console, description_format="{task.description} >", loss_format="L={task.fields[current_loss]}",
                           percentage_format="{task.percentage}")
    assert display.rich_formats == {"description": "{task.description} >", "percentage": "{task.percentage}",
                                    "loss": "L={task.fields[current_loss]}"}
    display.start()
    console.export_text(clear=True)
    display.add_task("Training", total=4)
    assert frame(display, console) == "Training > ━━━━━━━━━━   0%  "


# ---------------------------------------------------------------------------
# Start and stop


def test_start_twice_adds_one_display_task(fresh, recording_console):
    display = rich_display(recording_console())
    display.start()
    display.start()
    assert len(display.progress.tasks) == 1 and display.display_task_id == display.progress.tasks[0].id
    assert display.live is True


def test_start_after_stop_adds_another_display_task(fresh, recording_console):
    display = rich_display(recording_console())
    display.start()
    display.stop()
    display.start()
    assert [task.id for task in display.progress.tasks] == [0, 1] and display.display_task_id == 1


def test_stop_twice_and_before_start(fresh, caplog, recording_console):
    display = rich_display(recording_console())
    display.stop()
    display.start()
    display.stop()
    display.stop()
    assert display.live is False and caplog.records == []


def test_failing_stop_is_logged_and_never_raised(fresh, caplog, recording_console):
    display = rich_display(recording_console())
    display.start()
    display.progress = None  # whatever the display holds, stopping must not fail its caller
    with caplog.at_level(logging.ERROR):
        display.stop()
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("root", logging.ERROR, "Error stopping progress: 'NoneType' object has no attribute 'stop'")]
    assert display.live is False


def test_tqdm_mode_has_no_rich_display(tqdm_mode, capsys, recording_console):
    display = ProgressWrapper(TextColumn("ignored"), console=recording_console(), expand=True)
    assert not hasattr(display, "progress")
    display.stop()
    display.start()
    assert display.live is True and display.tqdm_instance is None
    display.stop()
    display.stop()
    assert display.live is False
    assert capsys.readouterr().err == ""


# ---------------------------------------------------------------------------
# Markup and description helpers


@pytest.mark.parametrize(
    "text, cleaned",
    [
        ("", ""),
        ("[green]Training", "Training"),
        ("[bold red]Loss: 0.5[/bold red]", "Loss: 0.5"),
        ("Epoch [1/3] done", "Epoch  done"),
        ("[bold]{task.description}", ""),
        ("Loss: {task.fields[current_loss]}", "Loss:"),
        ("a [b", "a [b"),
        ("[a[b]c", "c"),
        ("  [x]  y  ", "y"),
        ("one [a\nb] two", "one  two"),
        ("{task.completed}/{task.total} at {task.percentage}", "/ at"),
        ("\u3000[dim]Schritt \u00fcber[/dim]\t\n", "Schritt \u00fcber"),
    ],
)
def test_clean_rich_markup(text, cleaned):
    assert ProgressWrapper._clean_rich_markup(text) == cleaned


def test_clean_rich_markup_takes_text_only(fresh, recording_console):
    with pytest.raises(TypeError, match=r"Argument 'text' has incorrect type \(expected str, got NoneType\)"):
        ProgressWrapper._clean_rich_markup(None)
    assert ProgressWrapper(console=recording_console())._clean_rich_markup("[b]x") == "x"


def test_format_description_per_mode(fresh, recording_console):
    display = ProgressWrapper(console=recording_console())
    assert display._format_description({"description": "[green]Training"}) == "[bold][green]Training"
    display.use_tqdm = True
    assert display._format_description({"description": "[green]Training"}) == "Training"


def test_format_with_other_placeholders_fails(fresh, recording_console):
    ProgressWrapper._instance = None
    display = ProgressWrapper(console=recording_console(), description_format="{task.total}")
    with pytest.raises(AttributeError):
        display._format_description({"description": "x"})


def test_text_bar_is_rebuilt_only_when_total_or_description_changes(tqdm_mode, capsys):
    display = ProgressWrapper()
    state = {"description": "[green]Training", "total": 10}
    display._recreate_tqdm_if_needed(state)
    bar = display.tqdm_instance
    assert (bar.total, bar.desc, bar.unit, bar.pos, bar.leave) == (10, "Training", "", 0, True)
    display._recreate_tqdm_if_needed(dict(state, description="[red]Training"))
    assert display.tqdm_instance is bar
    display._recreate_tqdm_if_needed(dict(state, total=20))
    assert display.tqdm_instance is not bar and bar.disable  # the old bar was closed
    second = display.tqdm_instance
    display._recreate_tqdm_if_needed(dict(state, total=20, description="Evaluating", unit="files"))
    assert display.tqdm_instance is not second and display.tqdm_instance.unit == "files"


# ---------------------------------------------------------------------------
# Tasks and the update road


def test_identifiers_count_held_tasks(fresh, recording_console):
    display = ProgressWrapper(console=recording_console())
    assert [display.add_task("a"), display.add_task("b")] == ["0", "1"]
    display.remove_task("1")
    assert display.add_task("c") == "1"


@pytest.mark.parametrize("mode", ["rich", "tqdm"])
def test_identifier_of_a_held_task_is_never_handed_out_again(tqdm_mode, mode, recording_console):
    if mode == "rich":
        tqdm_mode.delenv("USE_TQDM")
    display = ProgressWrapper(console=recording_console())
    first, second, third = display.add_task("a"), display.add_task("b"), display.add_task("c")
    display.update(third, completed=7)
    display.remove_task(first)
    fourth = display.add_task("d")
    assert fourth == "3" and list(display.tasks_state) == ["1", "2", "3"]
    assert display.tasks_state[third]["completed"] == 7 and display.tasks_state[third]["description"] == "c"
    display.remove_task(second)
    assert display.add_task("e") == "4"
    display.remove_task("4")
    assert display.add_task("f") == "4"


def test_new_task_state_and_field_spreading(fresh, recording_console):
    display = ProgressWrapper(console=recording_console())
    training = display.add_task("[green]Training", total=100, current_loss=None)
    evaluation = display.add_task("[yellow]Evaluating", total=10)
    assert display.tasks_state[evaluation] == {"description": "[yellow]Evaluating", "total": 10, "completed": 0,
                                               "fields": {"current_loss": None}, "percentage": 0}
    upload = display.add_task("Uploading", total=3, filename="adapter.bin")
    assert "filename" not in display.tasks_state[training]["fields"]
    display.update(training, learning_rate=0.001)
    assert display.tasks_state[training]["fields"] == {"current_loss": None, "learning_rate": 0.001}
    assert display.tasks_state[upload]["fields"]["learning_rate"] is None
    assert display.tasks_state[evaluation]["fields"] == {"current_loss": None, "learning_rate": None}
    display._ensure_all_fields_present(display.tasks_state[training])
    assert display.tasks_state[training]["fields"]["filename"] is None
    assert display.known_fields == {"current_loss", "filename", "learning_rate"}


@pytest.mark.parametrize(
    "total, completed, arguments, expected_completed, expected_percentage",
    [
        (100, 98, dict(advance=3), 100, 100.0),
        (100, 98, dict(completed=150), 100, 100.0),
        (100, 98, dict(advance=-200), -102, -102.0),
        (200, 120, dict(total=100), 120, 120.0),
        (4, 0, dict(completed=1), 1, 25.0),
        (0, 0, dict(completed=3), 0, 0),
        (100, 0, dict(total=40, completed=50), 40, 100.0),
        (100, 0, dict(completed=50, total=40), 50, 125.0),
        (100, 10, dict(advance=5, completed=2), 2, 2.0),
    ],
)
def test_update_counts(fresh, total, completed, arguments, expected_completed, expected_percentage, recording_console):
    display = ProgressWrapper(console=recording_console())
    task = display.add_task("t", total=total)
    display.tasks_state[task]["completed"] = completed
    display.update(task, **arguments)
    state = display.get_task_progress(task)
    assert (state["completed"], state["percentage"]) == (expected_completed, expected_percentage)
    assert type(state["percentage"]) is type(expected_percentage)


def test_lowered_total_caps_on_the_next_advance(fresh, recording_console):
    display = ProgressWrapper(console=recording_console())
    task = display.add_task("t", total=200)
    display.update(task, completed=120)
    display.update(task, total=100)
    assert display.get_task_progress(task)["completed"] == 120
    display.update(task, advance=0)
    assert display.get_task_progress(task)["completed"] == 100


def test_absent_total(fresh, recording_console):
    display = ProgressWrapper(console=recording_console())
    task = display.add_task("t", total=None)
    with pytest.raises(TypeError):
        display.update(task, advance=1)
    display.update(task, current_loss="1.0")
    state = display.get_task_progress(task)
    assert state["percentage"] == 0 and state["fields"]["current_loss"] == "1.0"


def test_unit_and_description_are_task_keys_not_fields(fresh, recording_console):
    display = ProgressWrapper(console=recording_console())
    task = display.add_task("t")
    display.update(task, unit="files", description="[b]Uploading")
    state = display.get_task_progress(task)
    assert list(state) == ["description", "total", "completed", "fields", "percentage", "unit"]
    assert state["unit"] == "files" and state["fields"] == {} and state["description"] == "[b]Uploading"
    assert display.get_task_progress(task) is state and display.get_task_progress("9") is None


def test_any_text_is_a_field_name(fresh, recording_console):
    display = ProgressWrapper(console=recording_console())
    task = display.add_task("t", **{"\udc80": 1})
    display.update(task, **{"\udc81": 2, "Schritt": 3})
    assert display.get_task_progress(task)["fields"] == {"\udc80": 1, "\udc81": 2, "Schritt": 3}


def test_unknown_identifier_changes_nothing(fresh, recording_console):
    display = ProgressWrapper(console=recording_console())
    task = display.add_task("t")
    display.update("7", advance=5, brand_new_field=1)
    display.remove_task("7")
    assert display.known_fields == set() and display.tasks_state[task]["completed"] == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.add_task(3), "Argument 'description' has incorrect type (expected str, got int)"),
        (lambda d: d.add_task("x", total=1.5), "Argument 'total' has incorrect type (expected int, got float)"),
        (lambda d: d.add_task("x", True), "Argument 'total' has incorrect type (expected int, got bool)"),
        (lambda d: d.update(0), "Argument 'task_id' has incorrect type (expected str, got int)"),
        (lambda d: d.update("0", 1.0), "Argument 'advance' has incorrect type (expected int, got float)"),
        (lambda d: d.remove_task(None), "Argument 'task_id' has incorrect type (expected str, got NoneType)"),
        (lambda d: d._update_display(b"0"), "Argument 'task_id' has incorrect type (expected str, got bytes)"),
        (lambda d: d._recreate_tqdm_if_needed([]), "Argument 'task_state' has incorrect type (expected dict, got list)"),
    ],
)
def test_argument_types(fresh, call, message, recording_console):
    display = ProgressWrapper(console=recording_console())
    with pytest.raises(TypeError) as caught:
        call(display)
    assert str(caught.value) == message


def test_active_task_follows_updates_and_removals(fresh, recording_console):
    console = recording_console()
    display = rich_display(console)
    display.start()
    a, b, c = display.add_task("A", total=10), display.add_task("B", total=10), display.add_task("C", total=10)
    assert display.active_task_id == a
    display.update(b, completed=5)
    assert display.active_task_id == b
    display.remove_task(a)  # not active: nothing changes on the line
    assert display.active_task_id == b
    display.remove_task(b)
    assert display.active_task_id == c
    display_task = display.progress.tasks[0]
    assert (display_task.description, display_task.completed, display_task.total) == ("[bold]C", 0, 10)
    display.remove_task(c)
    assert display.active_task_id is None
    assert (display_task.description, display_task.completed, display_task.total) == ("", 0, 100)


def test_removing_the_active_task_makes_the_last_held_task_active(fresh, recording_console):
    # With three tasks the first and the last held differ, unlike the walk above.
    console = recording_console()
    display = rich_display(console)
    display.start()
    console.export_text(clear=True)
    a, b, c = display.add_task("A", total=10), display.add_task("B", total=20), display.add_task("C", total=30)
    display.update(b, completed=5)
    display.update(c, completed=3)
    assert display.active_task_id == c
    assert frame(display, console) == "C ━╺━━━━━━━━  10%  "
    display.remove_task(c)
    assert display.active_task_id == b
    assert frame(display, console) == "B ━━╸━━━━━━━  25%  "


def test_before_start_nothing_is_drawn(fresh, recording_console):
    console = recording_console()
    display = rich_display(console)
    task = display.add_task("Training", total=4)
    display.update(task, advance=1, current_loss="0.5")
    assert console.export_text() == "" and display.progress.tasks == []
    display.start()
    console.export_text(clear=True)
    display.update(task)
    assert frame(display, console) == "Training ━━╸━━━━━━━  25% Loss: 0.5"


def test_duplicate_keyword_field_is_logged_in_rich_mode(fresh, caplog, recording_console):
    display = rich_display(recording_console())
    display.start()
    with caplog.at_level(logging.ERROR):
        task = display.add_task("x", completed=5)
        display.update(task, advance=1)
    assert [r.getMessage() for r in caplog.records] == [
        "Error updating progress: rich.progress.Progress.update() got multiple values for keyword argument 'completed'"] * 2
    assert display.tasks_state[task]["completed"] == 1 and display.tasks_state[task]["fields"] == {"completed": 5}


def test_failure_message_of_any_text_is_logged(fresh, caplog, recording_console):
    display = rich_display(recording_console(), description_format="{task.description:x\udc80}")
    display.start()
    with caplog.at_level(logging.ERROR):
        display.add_task("x")
    assert [r.getMessage() for r in caplog.records] == [
        "Error updating progress: Invalid format specifier 'x\udc80' for object of type 'str'"]


# ---------------------------------------------------------------------------
# What a user sees


def test_rich_training_loop_frames(fresh, recording_console):
    console = recording_console()
    display = rich_display(console)
    display.start()
    frames = [console.export_text(clear=True)]
    training = display.add_task("[green]Training", total=4)
    frames.append(frame(display, console))
    for step, loss in enumerate([2.5, 1.75, 1.2, 0.9], start=1):
        display.update(training, advance=1, current_loss=f"{loss:.4f}")
        frames.append(frame(display, console))
        if step == 2:
            evaluation = display.add_task("[yellow]Evaluating", total=2)
            for _ in range(2):
                display.update(evaluation, advance=1)
                frames.append(frame(display, console))
            display.remove_task(evaluation)
            frames.append(frame(display, console))
    display.stop()
    frames.append(console.export_text(clear=True))
    # Each refresh redraws the one line in place; the line stays when the display stops.
    assert frames == [
        " ━━━━━━━━━━   0%  ",
        "Training ━━━━━━━━━━   0%  ",
        "Training ━━╸━━━━━━━  25% Loss: 2.5000",
        "Training ━━━━━╺━━━━  50% Loss: 1.7500",
        "Evaluating ━━━━━╺━━━━  50%  ",
        "Evaluating ━━━━━━━━━━ 100%  ",
        "Training ━━━━━╺━━━━  50% Loss: 1.7500",
        "Training ━━━━━━━╸━━  75% Loss: 1.2000",
        "Training ━━━━━━━━━━ 100% Loss: 0.9000",
        "Training ━━━━━━━━━━ 100% Loss: 0.9000\n",
    ]


def test_loss_is_drawn_in_bold_red(fresh, recording_console):
    console = recording_console()
    display = rich_display(console)
    display.start()
    task = display.add_task("Training", total=4)
    display.update(task, advance=1, current_loss="0.1234")
    display.progress.refresh()
    assert "\x1b[1;31mLoss: 0.1234\x1b[0m" in console.export_text(clear=True, styles=True)


def test_tqdm_training_loop_keeps_one_bar(tqdm_mode, capsys):
    display = ProgressWrapper()
    display.start()
    training = display.add_task("[green]Training", total=4)
    assert capsys.readouterr().err == ""  # adding a task draws nothing in this mode
    bars = set()
    for loss in [2.5, 1.75]:
        display.update(training, advance=1, current_loss=f"{loss:.4f}")
        bars.add(id(display.tqdm_instance))
    display.stop()
    assert len(bars) == 1
    output = capsys.readouterr().err
    assert output.count("\n") == 1  # one bar, closed once and left on screen
    drawn = [line for line in output.rstrip("\n").split("\r") if line]
    assert drawn[-1] == "Training:  50%|█████     | 2/4 [00:00<?, ?/s, current_loss=1.7500]"
    assert set(drawn) == {
        "Training:   0%|          | 0/4 [00:00<?, ?/s]",
        "Training:  25%|██▌       | 1/4 [00:00<?, ?/s]",
        "Training:  25%|██▌       | 1/4 [00:00<?, ?/s, current_loss=2.5000]",
        "Training:  50%|█████     | 2/4 [00:00<?, ?/s, current_loss=1.7500]",
        "Training:  50%|█████     | 2/4 [00:00<?, ?/s, current_loss=2.5000]",
    }


def test_tqdm_bar_is_rebuilt_when_another_task_is_shown(tqdm_mode, capsys):
    display = ProgressWrapper()
    display.start()
    training = display.add_task("[green]Training", total=4)
    display.update(training, advance=1, current_loss="2.5000")
    evaluation = display.add_task("[yellow]Evaluating", total=2)
    display.update(evaluation, advance=2)
    display.remove_task(evaluation)
    display.update(training, advance=1, current_loss="1.7500", unit="steps")
    display.stop()
    lines = capsys.readouterr().err.split("\n")
    assert [line.split("\r")[-1] for line in lines] == [
        "Training:  25%|██▌       | 1/4 [00:00<?, ?/s, current_loss=2.5000]",
        "Evaluating: 100%|██████████| 2/2 [00:00<?, ?/s]",
        "Training:  50%|█████     | 2/4 [00:00<?, ?/s, current_loss=1.7500]",
        "",
    ]


def test_removing_the_last_task_leaves_the_bar_showing_it(tqdm_mode, capsys):
    display = ProgressWrapper()
    display.start()
    task = display.add_task("Upload", total=3, filename=None)
    display.update(task, advance=1)
    bar = display.tqdm_instance
    display.remove_task(task)
    assert display.active_task_id is None and display.tqdm_instance is bar and bar.n == 1
    assert bar.postfix is None  # every field None: no postfix call
    display.stop()


def test_tqdm_draw_sets_the_bar_before_it_reads_the_fields(tqdm_mode, capsys, caplog):
    display = ProgressWrapper()
    display.start()
    task = display.add_task("Training", total=4)
    del display.get_task_progress(task)["fields"]
    with caplog.at_level(logging.ERROR):
        display.update(task, advance=1)
    assert [r.getMessage() for r in caplog.records] == ["Error updating progress: 'fields'"]
    bar = display.tqdm_instance
    assert (bar.n, bar.total, bar.desc) == (1, 4, "Training: ")


def test_duplicate_keyword_field_shows_in_the_postfix_in_tqdm_mode(tqdm_mode, capsys, caplog):
    display = ProgressWrapper()
    display.start()
    task = display.add_task("x", total=10, completed=5)
    display.update(task, advance=1)
    assert caplog.records == []
    assert display.tqdm_instance.postfix == "completed=5"


# A description that the output cannot take: rich's display draws it with
# replacement on its console (which the closing lines share), the text bar on the
# error output, whose handler escapes it; the task's record keeps it as given
# and nothing is logged.
DESCRIPTION_WITH_OUTSIDE_TEXT = """
import rich
from quelvar_sdk.fast.progress import ProgressWrapper

display = ProgressWrapper(console=rich.get_console(), auto_refresh=False)
display.start()
task = display.add_task(OUTSIDE_TEXT, total=10)
display.update(task, advance=1)
assert display.get_task_progress(task)["description"] == OUTSIDE_TEXT
display.update(task, description="second " + OUTSIDE_TEXT)
assert display.get_task_progress(task)["description"] == "second " + OUTSIDE_TEXT
display.stop()
print("display stopped")
"""

# The same for a loss: the loss column draws it with replacement, also on a
# terminal, where rich's live display stands a proxy in for the standard output
# while it draws; the text bar shows it in its postfix.
LOSS_WITH_OUTSIDE_TEXT = loss_with_outside_text("progress", 'display.get_task_progress(task)["fields"]["current_loss"]')

# run: (script, environment, what rich's display shows before the written text,
# what the text bar's error output shows)
OUTSIDE_TEXT_RUNS = {
    "description": (DESCRIPTION_WITH_OUTSIDE_TEXT, {}, "second ", "second outside\\udcff-"),
    "loss": (LOSS_WITH_OUTSIDE_TEXT, {}, "Loss: ", "current_loss=outside\\udcff-"),
    "loss on a terminal": (LOSS_WITH_OUTSIDE_TEXT, {"TTY_COMPATIBLE": "1"}, "Loss: ", None),
}


@pytest.mark.parametrize("output", STRICT_OUTPUTS)
@pytest.mark.parametrize(
    "run, use_tqdm",
    [("description", "0"), ("description", "1"), ("loss", "0"), ("loss", "1"), ("loss on a terminal", "0")],
)
def test_outside_text_under_strict_outputs(run, use_tqdm, output):
    script, environment, shown, escaped = OUTSIDE_TEXT_RUNS[run]
    result = run_under(output, script, env={"USE_TQDM": use_tqdm, **environment})
    if use_tqdm == "1":
        assert_lines_held(result, "display stopped")
        assert escaped in result.stderr
    else:
        assert_lines_held(result, shown + WRITTEN_TEXT[output], "display stopped")
    assert "Error updating progress" not in result.stderr and "Error stopping progress" not in result.stderr


# ---------------------------------------------------------------------------
# Loss column


class Task:
    """The attributes of a rich task that the loss column reads."""

    def __init__(self, fields, completed=0):
        self.fields, self.completed = fields, completed


@pytest.mark.parametrize(
    "fields, rendered",
    [
        ({}, ""),
        ({"current_loss": None}, ""),
        ({"current_loss": "0.1234"}, "[bold red]Loss: 0.1234"),
        ({"current_loss": 0}, "[bold red]Loss: 0"),
        ({"current_loss": ""}, "[bold red]Loss: "),
    ],
)
def test_loss_column_render(fields, rendered):
    assert CustomLossColumn().render(Task(fields)) == rendered


def test_loss_column_with_own_format():
    column = CustomLossColumn("Loss {task.fields[current_loss]} at step {task.completed}")
    assert column.render(Task({"current_loss": "0.5"}, completed=12)) == "Loss 0.5 at step 12"
    assert isinstance(column, TextColumn) and column.text_format.startswith("Loss ")
    with pytest.raises(TypeError, match=r"Argument 'text_format' has incorrect type \(expected str, got NoneType\)"):
        CustomLossColumn(None)


def test_module_defines_the_two_classes():
    assert progress.ProgressWrapper.__module__ == "quelvar_sdk.fast.progress"
    assert progress.CustomLossColumn.__mro__[1] is TextColumn
