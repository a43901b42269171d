"""The client's own checks of a workflow's source, made before any bridge is called: calls the
language has no meaning for are refused with their line and what the language offers instead."""
import pytest

from trelvon.client import SyntaxNotSupported, program_from_source

REFUSED_CALLS = [
    # (name, the workflow's body below `def main(a, items):`, the refusal's text)
    ("a method of a parameter", "return a.upper()",
     "line 2: calling `upper` on the variable `a` is not supported in a workflow: values have no "
     "methods in the language; pass `a` to an action and do it there "
     "(`module.action(value=a)`)"),
    ("a method of an assigned variable, with keywords", "b = a\n    return b.replace(old='x')",
     "line 3: calling `replace` on the variable `b` is not supported in a workflow: values have "
     "no methods in the language; pass `b` to an action and do it there "
     "(`module.action(value=b)`)"),
    ("a method of a loop variable in a spread", "return [i.strip() for i in items]",
     "line 2: calling `strip` on the variable `i` is not supported in a workflow: values have no "
     "methods in the language; pass `i` to an action and do it there "
     "(`module.action(value=i)`)"),
    ("a method of an exception", "try:\n        x = 1\n    except ValueError as e:\n"
     "        return e.with_traceback(tb=None)",
     "line 5: calling `with_traceback` on the variable `e` is not supported in a workflow: values "
     "have no methods in the language; pass `e` to an action and do it there "
     "(`module.action(value=e)`)"),
    ("a misspelled function of the program", "return helpr(x=a)",
     "line 2: the call `helpr(...)` is not supported in a workflow: `helpr` is no function of "
     "this program; did you mean `helper`? the program's functions are `helper`, `main`, and an "
     "action is called with its module: `module.helpr(...)`"),
    ("an action without its module, as a statement", "notify(x=a)",
     "line 2: the call `notify(...)` is not supported in a workflow: `notify` is no function of "
     "this program; the program's functions are `helper`, `main`, and an action is called with "
     "its module: `module.notify(...)`"),
    ("an action without its module, in parallel", "x, y = parallel(helper(x=a), fetch(x=a))",
     "line 2: the call `fetch(...)` is not supported in a workflow: `fetch` is no function of "
     "this program; the program's functions are `helper`, `main`, and an action is called with "
     "its module: `module.fetch(...)`"),
    ("print", "print(a)",
     "line 2: the Python built-in `print` is not supported in a workflow: a workflow has no "
     "output of its own; return the value, or pass it to an action that prints it "
     "(`module.action(value=x)`); the language's own built-ins are `range`, `len` and "
     "`enumerate` (positional arguments), `sleep(s)` and `parallel(call, ...)`"),
    ("str inside an expression", "return 'n=' + str(a)",
     "line 2: the Python built-in `str` is not supported in a workflow: compute it in an action "
     "(`module.action(value=x)`); the language's own built-ins are `range`, `len` and "
     "`enumerate` (positional arguments), `sleep(s)` and `parallel(call, ...)`"),
    ("isinstance", "if isinstance(a, int):\n        return 1",
     "line 2: the Python built-in `isinstance` is not supported in a workflow: an exception is "
     "told by its type in `except TypeName`; anything else is decided in an action "
     "(`module.action(value=x)`); the language's own built-ins are `range`, `len` and "
     "`enumerate` (positional arguments), `sleep(s)` and `parallel(call, ...)`"),
    # Named by the syntax tree, but no built-in the compiler takes.
    ("isexception", "if isexception(a):\n        return 1",
     "line 2: the built-in `isexception` is not supported in a workflow: an exception is told "
     "by its type in `except TypeName`; anything else is decided in an action "
     "(`module.action(value=x)`); the language's own built-ins are `range`, `len` and "
     "`enumerate` (positional arguments), `sleep(s)` and `parallel(call, ...)`"),
    ("a policy outside `_policies`", "retry(3)",
     "line 2: `retry(...)` outside an action call's `_policies` is not supported in a workflow: "
     "write `module.action(x=1, _policies=[retry(...)])`"),
]


@pytest.mark.parametrize("name,body,message", REFUSED_CALLS, ids=[c[0] for c in REFUSED_CALLS])
def test_calls_outside_the_language_are_refused_with_what_it_offers(name, body, message):
    source = f"def main(a, items):\n    {body}\n\ndef helper(x):\n    return x\n"
    with pytest.raises(SyntaxNotSupported) as refused:
        program_from_source(source)
    assert str(refused.value) == message
    assert refused.value.line == int(message.split(":")[0].split()[1])


ACCEPTED_CALLS = [
    # (name, the workflow's body), each calling what it calls
    ("an action of a module", "return shop.price(item=a)"),
    ("a module named like no variable beside variables", "b = a\n    return shop.price(item=b)"),
    ("a function of the program", "return helper(x=a)"),
    ("the language's built-ins",
     "r = range(3)\n    for i, x in enumerate(items):\n        r = x\n    return len(items)"),
]


@pytest.mark.parametrize("name,body", ACCEPTED_CALLS, ids=[c[0] for c in ACCEPTED_CALLS])
def test_calls_of_the_language_are_taken(name, body):
    program_from_source(f"def main(a, items):\n    {body}\n\ndef helper(x):\n    return x\n")
