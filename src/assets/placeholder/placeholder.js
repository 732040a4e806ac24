// Stands in for the control page in builds made without it.
export function start(target) {
	const notice = document.createElement("p");
	notice.textContent = "velkor: this build holds no control page.";
	target.append(notice);
}
