"""Stand-in for the serving engine's package, for tests and demos on a machine without it.

Only the chat-completion request class exists here, at the engine's own module
path. It is put on the import path by
`quelvar_sdk.testing.add_serving_engine_standin_to_path`, never installed.
"""
