"""The per-task progress display: a rich task or a tqdm bar of its own for every task."""
import os
import re

import pytest
import tqdm
from rich.console import Console
from rich.progress import BarColumn, TextColumn

from quelvar_sdk.fast import progress, solwick
from quelvar_sdk.fast.solwick import CustomLossColumn, ProgressWrapper

from console_support import STRICT_OUTPUTS, WRITTEN_TEXT, run_under, assert_lines_held
from progress_display_support import freeze_tqdm_clock, loss_with_outside_text


@pytest.fixture
def tqdm_mode(fresh):
    fresh.setenv("USE_TQDM", "True")
    freeze_tqdm_clock(fresh)
    return fresh


def rich_display(console):
    columns = [TextColumn("{task.description}"), BarColumn(bar_width=10), CustomLossColumn()]
    return ProgressWrapper(*columns, console=console, auto_refresh=False, redirect_stdout=False, redirect_stderr=False)


# ---------------------------------------------------------------------------
# Construction and lifecycle


def test_import_binds_rich_tqdm_and_the_environment_and_pattern_modules():
    import rich.console
    import rich.progress

    assert (solwick.Progress, solwick.TextColumn, solwick.Console) == (
        rich.progress.Progress, rich.progress.TextColumn, rich.console.Console)
    assert solwick.tqdm is tqdm.tqdm and solwick.os is os and solwick.re is re


@pytest.mark.parametrize(
    "value, tqdm_selected",
    [("1", True), ("true", True), ("TRUE", True), ("Yes", True),
     (None, False), ("0", False), ("", False), (" yes", False), ("y", False)],
)
def test_use_tqdm_values(fresh, value, tqdm_selected, recording_console):
    if value is not None:
        fresh.setenv("USE_TQDM", value)
    display = ProgressWrapper(console=recording_console())
    assert display.use_tqdm is tqdm_selected
    assert (display.progress is None) is tqdm_selected
    assert list(vars(display)) == ["_initialized", "use_tqdm", "tasks", "live", "progress"]


def test_separate_singleton_from_the_process_display(fresh, monkeypatch, recording_console):
    monkeypatch.setattr(progress.ProgressWrapper, "_instance", None)
    ours = ProgressWrapper(console=recording_console())
    theirs = progress.ProgressWrapper(console=recording_console())
    assert ours is not theirs and ProgressWrapper() is ours and progress.ProgressWrapper() is theirs


def test_second_construction_changes_nothing(fresh, recording_console):
    console = recording_console()
    display = ProgressWrapper(TextColumn("a"), console=console)
    fresh.setenv("USE_TQDM", "1")
    assert ProgressWrapper(TextColumn("b"), console=Console(), expand=True) is display
    assert display.use_tqdm is False and display.progress.console is console
    assert [column.text_format for column in display.progress.columns] == ["a"]


@pytest.mark.parametrize("columns", [None, []])
def test_columns_keyword(fresh, columns, recording_console):
    a, b, c = TextColumn("a"), TextColumn("b"), TextColumn("c")
    display = ProgressWrapper(c, columns=[a, b], console=recording_console())
    assert list(display.progress.columns) == [a, b, c]
    ProgressWrapper._instance = None
    display = ProgressWrapper(c, columns=columns, console=recording_console())
    assert list(display.progress.columns) == [c]


def test_console_is_made_only_when_none_is_given(fresh, recording_console):
    made = []

    class CountedConsole(Console):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

    fresh.setattr(solwick, "Console", CountedConsole)
    console = recording_console()
    assert ProgressWrapper(console=console).progress.console is console and made == []
    ProgressWrapper._instance = None
    display = ProgressWrapper()
    assert made == [((), {})] and type(display.progress.console) is CountedConsole


def test_rejected_construction_is_retried(fresh, recording_console):
    with pytest.raises(TypeError, match="description_format"):
        ProgressWrapper(console=recording_console(), description_format="{task.description}")
    instance = ProgressWrapper._instance
    assert instance._initialized is False and instance.tasks == {}
    assert ProgressWrapper(console=recording_console()) is instance and instance._initialized is True


def test_rich_start_and_stop(fresh, recording_console):
    display = rich_display(recording_console())
    # rich's own start and stop, counted: a repeated call changes nothing visible there.
    calls = []
    for name in ("start", "stop"):
        real = getattr(display.progress, name)
        fresh.setattr(display.progress, name, lambda real=real, name=name: (calls.append(name), real())[1])
    display.stop()  # reaches rich although nothing was started
    assert display.live is False and not display.progress.live.is_started and calls == ["stop"]
    display.start()
    display.start()
    assert display.live is True and display.progress.live.is_started and calls == ["stop", "start"]
    display.stop()
    display.start()
    assert display.progress.live.is_started and calls == ["stop", "start", "stop", "start"]
    display.stop()
    assert display.live is False and calls == ["stop", "start", "stop", "start", "stop"]


def test_tqdm_stop_closes_every_bar_and_keeps_the_entries(tqdm_mode, capsys):
    display = ProgressWrapper()
    display.start()
    first = display.add_task("First", total=2.0)
    second = display.add_task("Second", total=3.0)
    display.tasks["odd"] = object()  # a value without `close` is passed over
    display.stop()
    assert display.live is False and list(display.tasks) == [first, second, "odd"]
    assert display.tasks[first].disable and display.tasks[second].disable
    output = capsys.readouterr().err
    # Closed in the order they were added: the first bar's last frame comes before the second's.
    assert output.rindex("First") < output.rindex("Second") and output.endswith("0/3.0 [00:00<?, ?it/s]\n")
    display.stop()
    assert capsys.readouterr().err == ""


class CloseLookup:
    """A task value whose `close` lookup fails with the given error."""

    def __init__(self, error):
        self.error = error

    @property
    def close(self):
        raise self.error


def test_tqdm_stop_passes_over_failed_lookups_but_not_interruptions(tqdm_mode, capsys):
    display = ProgressWrapper()
    display.start()
    task = display.add_task("First", total=2.0)
    display.tasks["odd"] = CloseLookup(RuntimeError("no close here"))
    display.stop()
    assert display.live is False and display.tasks[task].disable
    display.start()
    display.tasks["odd"] = CloseLookup(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        display.stop()
    assert display.live is True
    del display.tasks["odd"]


# ---------------------------------------------------------------------------
# Tasks in tqdm mode


def test_tqdm_task_gets_its_own_bar(tqdm_mode, capsys):
    display = ProgressWrapper()
    first = display.add_task("[green]Processing")
    second = display.add_task("Uploading", total=None, unit="files", current_loss="0.5", leave=False)
    assert (first, second) == ("0", "1")
    bar = display.tasks[first]
    assert (bar.total, bar.desc, bar.unit, bar.leave) == (100.0, "Processing", "it", True)
    upload = display.tasks[second]
    assert (upload.total, upload.unit, upload.leave, upload.postfix) == (None, "files", False, None)
    assert capsys.readouterr().err.startswith("\rProcessing:   0%|          | 0/100.0 [00:00<?, ?it/s]")


class NamedBar:
    # A bar class named by a caller, lone surrogates included.
    def __init__(self, total=None, desc=None):
        pass


class BarMaker:
    # A bar maker without a qualified name: the message names it by its text.
    def __init__(self, total=None, desc=None):
        pass

    def __call__(self, **keywords):
        return NamedBar(**keywords)

    def __str__(self):
        return "maker\udcff"


@pytest.mark.parametrize("module, qualname, named", [
    ("bars\udcff", "Bar\udcff", "bars\udcff.Bar\udcff()"),
    ("builtins", "Bar\udcff", "Bar\udcff()"),
    (None, None, "maker\udcff"),
])
def test_tqdm_keyword_collision_names_a_bar_class_of_any_name(tqdm_mode, module, qualname, named):
    if qualname is None:
        bar_class = BarMaker()
    else:
        bar_class = type("NamedBar", (NamedBar,), {"__module__": module, "__qualname__": qualname})
    tqdm_mode.setattr(solwick, "tqdm", bar_class)
    display = ProgressWrapper()
    with pytest.raises(TypeError) as caught:
        display.add_task("x", desc="y")
    assert str(caught.value) == f"{named} got multiple values for keyword argument 'desc'"


def test_tqdm_desc_keyword_collides(tqdm_mode):
    display = ProgressWrapper()
    with pytest.raises(TypeError) as caught:
        display.add_task("x", desc="y")
    assert str(caught.value) == "tqdm.std.tqdm() got multiple values for keyword argument 'desc'"
    assert display.tasks == {}


def test_tqdm_updates(tqdm_mode, capsys):
    display = ProgressWrapper()
    task = display.add_task("[green]Training")
    bar = display.tasks[task]
    display.update(task, 5.0, completed=20)
    assert bar.n == 20
    display.update(task, total=50.0)
    assert bar.total == 100.0
    display.update(task, current_loss="0.1234", description="[bold]Epoch [2/3] [red]training")
    assert bar.postfix == "loss=0.1234" and bar.desc == "Epoch  training: "
    display.update("9", 1.0, completed=3)
    assert bar.n == 20
    last = capsys.readouterr().err.split("\r")[-1]
    assert last == "Epoch  training:  20%|██        | 20/100.0 [00:00<?, ?it/s, loss=0.1234]"


def test_tqdm_description_that_is_not_text_fails_after_the_counts(tqdm_mode):
    display = ProgressWrapper()
    task = display.add_task("t")
    with pytest.raises(TypeError, match=r"Argument 'text' has incorrect type \(expected str, got int\)"):
        display.update(task, 2.0, completed=7, description=3)
    assert display.tasks[task].n == 7


@pytest.mark.parametrize(
    "total, completed, record",
    [
        (100.0, 25.0, {"completed": 25.0, "total": 100.0, "percentage": 25.0}),
        (100.0, 150.0, {"completed": 150.0, "total": 100.0, "percentage": 150.0}),
        (0.0, 3.0, {"completed": 3.0, "total": 0.0, "percentage": 0}),
        (None, 3.0, {"completed": 3.0, "total": None, "percentage": 0}),
    ],
)
def test_tqdm_task_progress(tqdm_mode, total, completed, record):
    display = ProgressWrapper()
    task = display.add_task("t", total=total)
    display.update(task, completed=completed)
    result = display.get_task_progress(task)
    assert result == record and list(result) == ["completed", "total", "percentage"]
    assert type(result["percentage"]) is type(record["percentage"])
    assert display.get_task_progress("7") is None


def test_tqdm_remove_closes_once(tqdm_mode, capsys):
    display = ProgressWrapper()
    task = display.add_task("Upload", total=3.0)
    display.remove_task(task)
    display.remove_task(task)
    assert display.tasks == {} and capsys.readouterr().err.count("\n") == 1


@pytest.mark.parametrize("mode", ["rich", "tqdm"])
def test_identifier_of_a_held_task_is_never_handed_out_again(tqdm_mode, mode, recording_console):
    if mode == "rich":
        tqdm_mode.delenv("USE_TQDM")
    display = ProgressWrapper(console=recording_console())
    first, second, third = (display.add_task(name) for name in "abc")
    display.remove_task(first)
    fourth = display.add_task("d")
    assert len({second, third, fourth}) == 3 and list(display.tasks) == [second, third, fourth]
    if mode == "tqdm":
        assert fourth == "3" and display.tasks[third].desc == "c"
        display.remove_task(fourth)
        assert display.add_task("e") == "3"


# ---------------------------------------------------------------------------
# Tasks in rich mode


def test_rich_tasks(fresh, recording_console):
    console = recording_console()
    display = rich_display(console)
    display.start()
    console.export_text(clear=True)
    training = display.add_task("[green]Processing", total=10.0, current_loss=None)
    evaluation = display.add_task("[yellow]Evaluating", total=4.0)
    assert (training, evaluation) == ("0", "1") and display.tasks == {"0": 0, "1": 1}
    assert display.progress.tasks[0].description == "[green]Processing"
    display.update(training, 1.0, current_loss="0.5")
    display.update(evaluation)
    display.update(evaluation, completed=3)
    assert display.progress.tasks[0].fields == {"current_loss": "0.5"}
    assert display.get_task_progress(training) == {"completed": 1.0, "total": 10.0, "percentage": 10.0}
    console.export_text(clear=True)  # rich draws on its own when a task is added
    display.progress.refresh()
    assert console.export_text(clear=True) == (
        "Processing ━╺━━━━━━━━ Loss: 0.5\n"
        "Evaluating ━━━━━━━╸━━          "
    )
    display.remove_task(training)
    # rich's task list shifts after a removal; the record still belongs to the task asked for.
    assert display.get_task_progress(evaluation) == {"completed": 3, "total": 4.0, "percentage": 75.0}
    assert display.get_task_progress(training) is None
    display.remove_task(training)
    assert [task.id for task in display.progress.tasks] == [1]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.add_task("x", total=10), "Argument 'total' has incorrect type (expected float, got int)"),
        (lambda d: d.add_task(None), "Argument 'description' has incorrect type (expected str, got NoneType)"),
        (lambda d: d.update("0", 1), "Argument 'advance' has incorrect type (expected float, got int)"),
        (lambda d: d.get_task_progress(0), "Argument 'task_id' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_types(fresh, call, message, recording_console):
    display = ProgressWrapper(console=recording_console())
    with pytest.raises(TypeError) as caught:
        call(display)
    assert str(caught.value) == message
    assert display.add_task("x", total=None) == "0" and display.add_task("y", total=10.0) == "1"


# Descriptions that the output cannot take, given to a new task and to an
# update, are drawn with replacement on the display's console, which the closing
# lines share.
DESCRIPTIONS_WITH_OUTSIDE_TEXT = """
import rich
from quelvar_sdk.fast.solwick import ProgressWrapper

display = ProgressWrapper(console=rich.get_console(), auto_refresh=False)
display.start()
display.add_task("first " + OUTSIDE_TEXT, total=10.0)
second = display.add_task("plain", total=10.0)
display.update(second, advance=1.0, description="second " + OUTSIDE_TEXT)
display.stop()
print("display stopped")
"""

# A loss that the output cannot take is drawn with replacement by the loss
# column, also on a terminal, where rich's live display stands a proxy in for
# the standard output while it draws; the task's field keeps it as given.
LOSS_WITH_OUTSIDE_TEXT = loss_with_outside_text("solwick", 'display.progress.tasks[0].fields["current_loss"]')

# run: (script, environment, what the display shows before each written text)
OUTSIDE_TEXT_RUNS = {
    "descriptions": (DESCRIPTIONS_WITH_OUTSIDE_TEXT, {}, ["first ", "second "]),
    "loss": (LOSS_WITH_OUTSIDE_TEXT, {}, ["Loss: "]),
    "loss on a terminal": (LOSS_WITH_OUTSIDE_TEXT, {"TTY_COMPATIBLE": "1"}, ["Loss: "]),
}


@pytest.mark.parametrize("output", STRICT_OUTPUTS)
@pytest.mark.parametrize("run", OUTSIDE_TEXT_RUNS)
def test_outside_text_under_strict_outputs(run, output):
    script, environment, shown = OUTSIDE_TEXT_RUNS[run]
    result = run_under(output, script, env=environment)
    assert_lines_held(result, *(before + WRITTEN_TEXT[output] for before in shown), "display stopped")


# ---------------------------------------------------------------------------
# Markup and the loss column


@pytest.mark.parametrize(
    "text, cleaned",
    [
        ("[green]Processing", "Processing"),
        ("[bold red]Loss: {task.fields[current_loss]}", "Loss:"),
        ("[[x]y]", "y]"),
        ("a [b", "a [b"),
        ("[a\nb]", "[a\nb]"),
        ("[a\n[b] c", "[a\n c"),
        ("  {task.total} done ", "done"),
        ("{task.description} {task.percentage}% {task.completed}", "%"),
        ("", ""),
    ],
)
def test_clean_rich_markup(text, cleaned):
    assert ProgressWrapper._clean_rich_markup(text) == cleaned


def test_documentation_lines():
    assert ProgressWrapper.add_task.__doc__ == "Add a new task to the progress tracker."
    assert ProgressWrapper._clean_rich_markup.__doc__ == "Remove Rich formatting tags and color codes from text."
    assert ProgressWrapper.start.__doc__ == "Start the progress tracking."


@pytest.mark.parametrize(
    "fields, rendered",
    [({}, ""), ({"current_loss": None}, ""), ({"current_loss": "0.1234"}, "[bold red]Loss: 0.1234"),
     ({"current_loss": 0}, "[bold red]Loss: 0")],
)
def test_loss_column(fields, rendered):
    class Task:
        pass

    task = Task()
    task.fields = fields
    assert CustomLossColumn().render(task) == rendered
    assert solwick.CustomLossColumn is not progress.CustomLossColumn
