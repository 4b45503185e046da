"""Messages sent to the viewer, one JSON document each."""

from typing import Literal

from pydantic import BaseModel, ConfigDict


class Message(BaseModel):
    """Base of every viewer message."""

    model_config = ConfigDict(extra="forbid")


class ShowMessage(Message):
    """Something for the viewer to display; ``mime`` says how to read ``content``."""

    type: Literal["show"] = "show"
    mime: str
    content: str


class ErrorMessage(Message):
    """A failure to report; ``path`` points at the details (e.g. a build log)."""

    type: Literal["error"] = "error"
    category: str
    message: str
    path: str


__all__ = ["Message", "ShowMessage", "ErrorMessage"]
